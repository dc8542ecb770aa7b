#pragma once
// The relish engine in an analysis: its runtime (engine data made by relish_init with the
// relish warning reporter installed, the rplv2 loader, an 8-byte scratch cell per worker) and
// its entity hook, which scans the entity's engine-10 sequences and stores every match as a
// signature of engine 10.
// - Loader: a refused line is reported to the load context as an error with its line number and
//   text (1); memory 2; any other failure 3.
// - Entity hook: extra 1 of both handlers is a relish_signature_extra, extra 2 a zero word, the
//   report's further value the match (a vq_string in the subject). The capture is the captures
//   part of the hashed text, empty for error records. An engine without parsers evaluates no
//   sequence. Stops at a halt or a failed store; no memory gives disposition 5.
// - engines_register_relish installs both at bootstrap, before any instance exists.

#include <cstdint>

#include "analysis/pinnix_analyze.h"
#include "foundation/vq_string.h"

struct flexproc_entity_run;

struct relish_signature_extra {
    vq_string parser;
    vq_string sequence;
    uint8_t silent;
};

bool relish_entity_hook(pinnix_run *run, flexproc_entity_run *entity_run);

// True when the runtime and the run record are installed.
bool engines_register_relish();
