// libFuzzer target of the outbreak filter's readers of outside text: the binary key of a
// signature text (intake texts from messages, feed texts from downloads) and the stall
// configuration text and engine list, which downloaded configuration may set.
// The first byte picks the reader and the engine; the rest is the text.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/pinnix_pattern_list.h"
#include "config/cfg_pin.h"
#include "config/keys/cfg_fxm_keys.h"
#include "scoring/outbreak/as_store.h"

// The readers log refusals; the fuzzer discards the lines. The number parsers come from
// cfg_values.cpp, whose other helpers reach the pattern lists and the pins: never called here.
void log_message(int, const char *, int, const char *, ...) {}
cfg_table_t *cfg_current() {
    return nullptr;
}
bool pinnix_pattern_list_add_name(pinnix_pattern_list *, const vq_string *) {
    return false;
}

namespace {

void walk_pair(uint32_t engine, uint32_t seconds, void *user) {
    auto *sum = static_cast<uint64_t *>(user);
    *sum += engine + seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (mode & 3) {
        case 0: {
            unsigned char key[AS_KEY_MAX];
            size_t length = (mode >> 2) % (AS_KEY_MAX + 1);
            mkbinsig(text.c_str(), key, &length, mode >> 3);
            // An entry's text fills its 32 bytes without a terminator.
            AS_sig sig{};
            std::memcpy(sig.text, text.data(), text.size() < sizeof sig.text ? text.size() : sizeof sig.text);
            sig.engine = mode >> 2;
            length = sizeof key;
            as_sig_key(&sig, key, &length);
            break;
        }
        case 1: {
            uint64_t sum = 0;
            cfg_fx_stall_walk(text.c_str(), walk_pair, &sum);
            break;
        }
        default: {
            cfg_table_t table{};
            cfe_parse_req_t request{};
            request.value = text.c_str();
            char error[CFE_ERROR_SIZE];
            auto handler =
                (mode & 3) == 2 ? VQ_Tarv_CFE_ParseCB_FX_stall_cfg_str : VQ_Tarv_CFE_ParseCB_FX_engine_mask;
            handler(CFE_PARSE, nullptr, &table, &request, error, sizeof error);
            std::free(table.fx_stall_config);
            break;
        }
    }
    return 0;
}
