#pragma once
// Catalog engine: the look-alike map (vq_cpmap) that an atc rule list supplies in place of the
// built-in one, and its selection as the calling thread's current map.
// - catalog_import_atc reads the list text (utf8_to_ascii slab and table sections) into a new
//   catalog: 0 with *out set, 1 format error, 2 out of memory; on failure everything built is
//   freed and *out is untouched. It reports no messages.
// - A catalog is immutable once imported and shared by every worker; catalog_deinit frees the
//   map and the slab through their free functions, then the record.
// - The current map is per thread: catalog_select_map makes the catalog's map current (the
//   built-in map for no catalog); CatalogMapScope does so for its lifetime and puts the built-in
//   map back on every exit path.
// - engines_register_catalog installs the catalog runtime's hooks into the engine registry; call
//   it at bootstrap, before any instance exists.

#include <cstdint>

#include "foundation/vq_cpmap.h"
#include "foundation/vq_string.h"

enum : int {
    CATALOG_OK = 0,
    CATALOG_FORMAT_ERROR = 1,
    CATALOG_NO_MEMORY = 2,
};

struct catalog_engine {
    void (*slab_free)(vq_cpmap_pool *slab);
    vq_cpmap_pool *slab;
    void (*map_free)(vq_cpmap *map);
    vq_cpmap *map;
};

int catalog_import_atc(const vq_string *text, catalog_engine **out);
// Null is ignored.
void catalog_deinit(catalog_engine *catalog);
// Makes the catalog's map and slab current for the calling thread, or the built-in map.
void catalog_select_map(const catalog_engine *catalog);

class CatalogMapScope {
  public:
    explicit CatalogMapScope(const catalog_engine *catalog) { catalog_select_map(catalog); }
    ~CatalogMapScope() { vq_cpmap_use_builtin(); }
    CatalogMapScope(const CatalogMapScope &) = delete;
    CatalogMapScope &operator=(const CatalogMapScope &) = delete;
};

// Installs the catalog runtime's hooks: no data before an atc load, the atc loader, and the
// shared catalog as every worker. True when installed.
bool engines_register_catalog();
