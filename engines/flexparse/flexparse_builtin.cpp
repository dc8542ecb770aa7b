/*
 * Holds the built-in flexparse Lua script as a string constant and hands it out as a pointer and
 * length. The engine compiles it at initialization, so parameters exist before any list is loaded.
 * Its get_values answers false for a nil argument or unknown parser type, and nil where a known
 * type has no parameters, as with version 1 or html; the C++ readers treat either as no answer.
 */
#include "engines/flexparse/flexparse_script.h"

namespace {

// The parameters every engine build starts with, until an fmav2 list replaces them.
constexpr char kBuiltinScript[] = R"lua(-- Parser parameters of the built-in flexparse script.
--
-- get_values(fma_version, parser_type) answers the parameter table of one parser for one
-- FMA version: puniverse[fma_version][parser_type].common.

local pset_mime_v2 = {
    common = {
        header_parse_version = 1,
        header_max_invalid = 2,
        header_name_trim = true,
        mime_rfc822_depth_max = 2,
        mime_part_depth_max = 100,
        mime_boundary_version = 1,
        mime_param_value_clean = true,
    },
}

-- The invisible code points are listed for reference only: URL extraction keeps its own
-- default set, and this script defines no get_url_invisibles.
local pset_url_v2 = {
    common = {
        url_unanchored = false,
        url_invisibles = {
            0x00AD, -- soft hyphen
            0x180E, -- Mongolian vowel separator
            0x200B, -- zero width space
            0x200C, -- zero width non-joiner
            0x2060, -- word joiner
            0x2063, -- invisible separator
            0xFEFF, -- zero width no-break space
        },
    },
}

local pset_html_v2 = {}

local puniverse = {
    [1] = {},
    [2] = {
        mime = pset_mime_v2,
        url = pset_url_v2,
        html = pset_html_v2,
    },
}

function contains(seq, e)
    for _, v in ipairs(seq) do
        if v == e then
            return true
        end
    end
    return false
end

local ptypes = { "mime", "url", "html" }

function get_values(fma_version, pp)
    if fma_version == nil or pp == nil or not contains(ptypes, pp) then
        return false
    end
    -- An unknown version indexes nil here and raises.
    local pset = puniverse[fma_version][pp]
    if pset == nil then
        return
    end
    return pset.common
end
)lua";

}  // namespace

// sizeof counts the terminator the compiler adds to the literal, so one is subtracted and the
// script ends at its last newline. The view points at static storage and must not be freed.
vq_string flexparse_builtin_script() {
    return {kBuiltinScript, sizeof(kBuiltinScript) - 1};
}
