#pragma once
// What the reporting library adds to the service tables of the layers below it.
// - The update sources' registration fills each table at bootstrap and calls this before it
//   installs the table, so one install carries the members of both libraries (an install
//   replaces a whole table). It names this function through a weak declaration of its own,
//   since the updates library cannot link the reporting library.
// - Only members this library provides are written; the others are left as they are. Either
//   table may be null.

struct scoring_services;
struct single_gene_services;

void reporting_services_add(scoring_services *scoring, single_gene_services *gene);
