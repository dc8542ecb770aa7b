#pragma once
// The analysis header line of a scored record: one malloc'd NUL-terminated line that the host
// frees with VQ_Tarv_Free.
// - analysis_header_write pins the configuration for its own duration and reads the display
//   keys and "analysis header maximum length" from it (without a pin: every key off, the
//   default limit 2048). It returns null only when memory runs out.
// - Texts taken from rules and messages (hit names and texts, content-category abbreviations)
//   have every byte up to the blank and DEL written as '_', so no such text can end the line,
//   start a token or forge a field that the header parser believes.
// - Truncation keeps the first field whole and never exceeds the limit: whole hit tokens go
//   from the end of the head first; when even the first field and the tail do not fit, whole
//   "cc=" tokens go from the end of the category list ("nc=1" and the whitelist fields stay).
//   "tr=1" marks any drop.
// - The version text is built once by analysis_cv_init on the start-up thread and only read
//   afterwards; it is empty until then.

#include <cstddef>
#include <cstdint>

struct VQ_Tarv_MsgStats;

constexpr uint32_t ANALYSIS_HEADER_DEFAULT_MAX = 2048;
constexpr size_t ANALYSIS_CV_MAX = 255;

char *analysis_header_write(const VQ_Tarv_MsgStats *record, int with_whitelist);
// The same with the settings and the time given: tests and the benchmark.
char *analysis_header_write_with(const VQ_Tarv_MsgStats *record, int with_whitelist, uint32_t show_relish,
                                 uint32_t show_chipotle, uint32_t include_metadata, uint32_t virus_overrides,
                                 uint32_t max_length, uint64_t now);

const char *analysis_api_version();
// 1 for "2.4", "2.3", "2.2", "2.1", "2.0", "1.1" and "1.0" exactly, else 0 (also for null).
int analysis_version_accepted(const char *text);

// The version number of an engine version text "W.X.Y.Z": 0 unless W >= 3000 and X, Y, Z are
// at most 99 (and the text is four decimal numbers).
uint32_t analysis_cv_number(const char *version);
// Builds the version text from TARVIK_VERSION with the version encryption context; "N/A" when
// the encoding fails.
void analysis_cv_init();
// The current version text ("" before analysis_cv_init).
const char *analysis_cv_text();
// Back to the empty text (the engine's shutdown, tests).
void analysis_cv_clear();
