#pragma once
// Handlers of the outbreak-filter keys (section "FXM"), cfe_handler_fn each.
// - The named handlers answer 11 for a null table or request and then write "invalid argument
//   to NAME()" into the error text.
// - Numbers take any unsigned decimal (0 included); "fx engine list" keeps bit e of the mask for
//   each listed engine below 32 (larger ones are ignored); "fx stall config string" checks the
//   engine:seconds pairs of its first line and stores the whole text (null and empty pass).
// - Refusals are written to the error text; only the stall check logs its ERROR line ("FXM").
// - Run inside commits, under the engine lock; no state of their own.
#include <cstddef>
#include <cstdint>

#include "config/cfe_engine.h"
#include "config/cfe_params.h"

#define CFG_FXM_HANDLER(name)                                                                       \
    cfe_result name(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request, \
                    char *error_text, size_t error_size)

// "enable flurrix": a boolean; a parse that turns it on beside live signature checking warns
// ("SIGCHECK" 2790).
CFG_FXM_HANDLER(cfg_enable_flurrix_handler);
// "enable fx fp mitigation": a boolean.
CFG_FXM_HANDLER(cfg_fx_fp_mitigation_handler);
CFG_FXM_HANDLER(VQ_Tarv_CFE_ParseCB_FX_max_msg_num);
CFG_FXM_HANDLER(VQ_Tarv_CFE_ParseCB_FX_msg_reap_frq);
CFG_FXM_HANDLER(VQ_Tarv_CFE_ParseCB_FX_msg_age_lim);
CFG_FXM_HANDLER(VQ_Tarv_CFE_ParseCB_FX_input_q_lim);
CFG_FXM_HANDLER(VQ_Tarv_CFE_ParseCB_FX_skip_age_lim);
CFG_FXM_HANDLER(VQ_Tarv_CFE_ParseCB_FX_skip_msg_lim);
CFG_FXM_HANDLER(VQ_Tarv_CFE_ParseCB_FX_stall_time_lim);
CFG_FXM_HANDLER(VQ_Tarv_CFE_ParseCB_FX_stall_cfg_str);
CFG_FXM_HANDLER(VQ_Tarv_CFE_ParseCB_FX_engine_mask);

// The stall configuration text: "ENGINE:SECONDS" pairs separated by blanks, first line only.
// The key's check and the mediator's stall set-up read it the same way.
enum class cfg_fx_stall_error : uint8_t { none, setup, no_line, bad_number, bad_engine };
typedef void (*cfg_fx_stall_pair_fn)(uint32_t engine, uint32_t seconds, void *user);
// Walks the pairs (fn may be null), stopping at the first fault. A null text is a setup fault.
cfg_fx_stall_error cfg_fx_stall_walk(const char *text, cfg_fx_stall_pair_fn fn, void *user);
// Logs the ERROR line ("FXM") that names the fault; nothing for none.
void cfg_fx_stall_log(cfg_fx_stall_error error);

#undef CFG_FXM_HANDLER
