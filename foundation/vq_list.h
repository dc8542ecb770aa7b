#pragma once
// List<T, First>: a growable array that is a polymorphic object (destroyed through its virtual
// destructor). ObjectList<T>: a List<T *> that owns and deletes its non-null objects.
// - items and count are public; read items[0 .. count - 1] only. An empty list has no array.
// - The first append allocates First items; later growth doubles. Trivially copyable items are
//   moved with realloc, others are move-constructed into the new array. A failed growth
//   returns false and leaves the list unchanged. Nothing here throws or locks.
// - Virtual operations in slot order: destructor, set(index, item), remove(index). Indexes at
//   or past count are ignored.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

template <typename T, size_t First = 64>
class List {
    static_assert(First > 0, "the first capacity must not be 0");
    static_assert(std::is_trivially_copyable_v<T> || std::is_nothrow_move_constructible_v<T>,
                  "items must move without throwing");

  public:
    T *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    List() = default;
    List(const List &) = delete;
    List &operator=(const List &) = delete;

    virtual ~List() {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (size_t i = 0; i < count; ++i) items[i].~T();
        }
        free(items);
    }

    virtual void set(size_t index, T item) {
        if (index < count) items[index] = std::move(item);
    }

    virtual void remove(size_t index) {
        if (index >= count) return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            memmove(static_cast<void *>(items + index), items + index + 1, (count - index - 1) * sizeof(T));
        } else {
            for (size_t i = index; i + 1 < count; ++i) items[i] = std::move(items[i + 1]);
            items[count - 1].~T();
        }
        --count;
    }

    bool append(T item) {
        if (count == capacity && !grow()) return false;
        ::new (static_cast<void *>(items + count)) T(std::move(item));
        ++count;
        return true;
    }

  private:
    bool grow() {
        size_t next = capacity ? capacity * 2 : First;
        if (capacity > SIZE_MAX / 2 || next > SIZE_MAX / sizeof(T)) return false;
        T *array;
        if constexpr (std::is_trivially_copyable_v<T>) {
            array = static_cast<T *>(realloc(static_cast<void *>(items), next * sizeof(T)));
            if (!array) return false;
        } else {
            array = static_cast<T *>(malloc(next * sizeof(T)));
            if (!array) return false;
            for (size_t i = 0; i < count; ++i) {
                ::new (static_cast<void *>(array + i)) T(std::move(items[i]));
                items[i].~T();
            }
            free(items);
        }
        items = array;
        capacity = next;
        return true;
    }
};

template <typename T>
class ObjectList : public List<T *, 64> {
    using Base = List<T *, 64>;

  public:
    ObjectList() = default;

    ~ObjectList() override {
        for (size_t i = 0; i < this->count; ++i) delete this->items[i];
        this->count = 0;
    }

    // Deletes the object it replaces (unless that is the same object).
    void set(size_t index, T *item) override {
        if (index >= this->count) return;
        if (this->items[index] != item) delete this->items[index];
        this->items[index] = item;
    }

    void remove(size_t index) override {
        if (index >= this->count) return;
        delete this->items[index];
        Base::remove(index);
    }

    // Appends, or deletes the object when the array cannot grow, so it is never lost.
    bool append_owned(T *item) {
        if (Base::append(item)) return true;
        delete item;
        return false;
    }
};
