/*
 * Measures how fast email_address_next walks a comma-separated address list, once with options 0
 * and once with 7. Both benchmarks build the same list before timing starts and consume it element
 * by element in each iteration.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "analysis/email_address.h"

namespace {

// 100 addresses in the forms address headers carry, separated by commas.
std::string make_list() {
    std::string list;
    for (int i = 0; i < 100; ++i) {
        if (i) list += ", ";
        switch (i % 4) {
            case 0:
                list += "User Number" + std::to_string(i) + " <user" + std::to_string(i) + "@example.com>";
                break;
            case 1:
                // The comma inside the quotes belongs to the display name, so splitting at every
                // comma would cut this address in two.
                list += "\"Doe, Jane " + std::to_string(i) + "\" <Jane.Doe+list" + std::to_string(i) +
                        "@Mail.Example.ORG>";
                break;
            case 2:
                list += "plain" + std::to_string(i) + "@sub.domain.example";
                break;
            default:
                list += "<postmaster@[192.0.2." + std::to_string(i) + "]>";
                break;
        }
    }
    return list;
}

void run(benchmark::State &state, uint32_t options) {
    std::string list = make_list();
    size_t parsed = 0;
    for (auto _ : state) {
        vq_string rest{list.data(), list.size()};
        do {
            // Each call takes the remaining text in element and leaves what follows in rest, so
            // the loop ends once rest is empty.
            vq_string element = rest;
            email_address a;
            if (email_address_next(&element, options, &a, &rest)) {
                ++parsed;
                benchmark::DoNotOptimize(a.flags);
                // A changed address is a heap copy the caller must free; otherwise there is
                // nothing to release.
                if (email_address_changed(&a)) free(const_cast<char *>(a.address.data));
            }
        } while (rest.len);
    }
    state.SetItemsProcessed(static_cast<int64_t>(parsed));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

void BM_EmailAddressList(benchmark::State &state) {
    run(state, 0);
}
BENCHMARK(BM_EmailAddressList);

void BM_EmailAddressListCanonical(benchmark::State &state) {
    run(state, 7);
}
BENCHMARK(BM_EmailAddressListCanonical);

}  // namespace
