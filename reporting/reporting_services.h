#pragma once
// The one registration of the update and reporting modules' services with the layers below:
// fills single_gene_services, scoring_services and the connection keys' resolver hook, one
// install each (an install replaces the whole table). The bootstrap calls it first thing through a weak hook; unit tests that
// link this library call it themselves. Run it on the start-up thread, while nothing is scored.

extern "C" __attribute__((visibility("hidden"))) void reporting_register_services();

// What the reporting library adds to the service tables of the layers below it: only the members
// this library provides are written; either table may be null.
struct scoring_services;
struct single_gene_services;
struct hs_loader_services;

void reporting_services_add(scoring_services *scoring, single_gene_services *gene,
                            hs_loader_services *loader = nullptr);
