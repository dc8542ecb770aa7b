/*
 * Holds the default sequence list as one block of text and hands it out as a view through
 * flexproc_builtin_list. The seq lines build a graph: headers_raw and body have no source, and
 * every other sequence names, after apply, one that an earlier line defines, followed by the
 * operators that turn the source's text into its own. The assign lines then tell which engine
 * numbers take a sequence. A sequence without an assign line can still matter as a source:
 * base_require_text has none, yet base_text, base_print, htmlc_uri_bin and url apply it, so
 * removing it would cut all four off.
 */
#include "analysis/flexproc/flexproc_runtime.h"

// The sequence list every new state starts with, until a downloaded list replaces it. The
// assign lines' order is each engine's sequence order.
namespace {

// The raw literal keeps backslashes as typed and ends only at its FSL delimiter, so quotes and
// parentheses need no C++ escape; a C++ comment between the lines would become list text. The list
// has its own escapes: an argument's comma is written \, and a pattern's backslash is doubled, so
// \\s{1\,5} means \s{1,5}, and %20 is one space, which fits the single byte
// flexproc_parse_collapse_chars demands. Operator order counts: nows_cpunct_tl deletes blanks
// before collapsing punctuation, so "Wait ! ! Now" becomes "Wait!!Now" and then "wait.now"; the
// other way round two dots would remain.
constexpr char k_builtin[] =
    R"FSL(11 seq    headers_raw                                       EnsureHeaders DeCR
11 seq    headers                 apply headers_raw         UnwrapHeaders
11 seq    subject_raw             apply headers             SelectFirstHeader,Subject RemoveHeaderNames
11 seq    subject                 apply subject_raw         DeRFC2047
11 seq    subject_letters         apply subject             KeepCharClass,alpha
11 seq    subject_alnum           apply subject             KeepCharClass,alnum
11 seq    subject_letters_tl      apply subject_letters     ToLower
11 seq    from_raw                apply headers             SelectFirstHeader,From RemoveHeaderNames
11 seq    from                    apply from_raw            DeRFC2047
11 seq    from_letters            apply from                KeepCharClass,alpha
11 seq    to                      apply headers             SelectFirstHeader,to RemoveHeaderNames
11 seq    cc                      apply headers             SelectFirstHeader,cc RemoveHeaderNames
11 seq    xmailer                 apply headers             SelectFirstHeader,X-Mailer RemoveHeaderNames
11 seq    message_id              apply headers             SelectFirstHeader,message-id RemoveHeaderNames
11 seq    reply_to                apply headers             SelectFirstHeader,reply-to RemoveHeaderNames
11 seq    dkim_signature          apply headers             SelectAllHeaders,dkim-signature RemoveHeaderNames
11 seq    authentication_results  apply headers             SelectAllHeaders,authentication-results RemoveHeaderNames
11 seq    content_type_root       apply headers             SelectFirstHeader,content-type RemoveHeaderNames
11 seq    received                apply headers             SelectAllHeaders,Received RemoveHeaderNames CollapseChars,%09%20,%20
11 seq    received_no_for         apply received            Regsub,(?i)\\bfor\\s{1\,5}[<\\(]{0\,5}\\S{1\,50}@\\S{1\,100}[>\\)]{0\,5}\\b,for\ <>
11 seq    from_nopunct_nows       apply from                CollapseCharClass,space,%20 DeChars,!"#$%&*+\,-/_:;=?\\[]^`~{|}
11 seq    reply_to_nopunct_nows   apply reply_to            CollapseCharClass,space,%20 DeChars,!"#$%&*+\,-/_:;=?\\[]^`~{|}
11 seq    body                                              EnsureBody
11 seq    mime_headers_raw        apply body                ExtractMIMEHeaders
11 seq    mime_headers            apply mime_headers_raw    UnwrapHeaders
11 seq    content_type_mime       apply mime_headers        SelectFirstHeader,content-type RemoveHeaderNames
11 seq    base_decode             apply body                DeNull DeBase64 DeQP DeTrailingLF
11 seq    base_decode_binary      apply body                DeBase64 DeQP
11 seq    base_decode_ultra       apply body                Truncate,536870912 DeBase64 DeQP DeTrailingLF
11 seq    base_require_text       apply base_decode         DeCR UnmatchMimeHeaders,(?im)^Content-Type:\\s{1\,10}(?:application|image|video|audio)\\/(?!html)
11 seq    base_pdf                apply base_decode_binary  MatchMimeHeaders,(?im)^Content-Type:\\s{0\,10}application/(?:vnd\\.|x-)?pdf
11 seq    base_text               apply base_require_text   KeepCharClass,ascii DeTrailingLF
11 seq    base_print              apply base_require_text   KeepCharClass,printspace DeTrailingLF
11 seq    base_print_tl           apply base_print          ToLower
11 seq    htmlc                   apply base_text           DeHTMLComments DeTrailingLF
11 seq    html                    apply base_text           DeHTML DeTrailingLF
11 seq    html_bin                apply base_decode         DeCR DeHTML DeTrailingLF
11 seq    htmlr                   apply base_text           RenderHTML
11 seq    htmla                   apply base_text           DeHTMLAttributes DeCharClass,space
11 seq    htmlc_uri               apply htmlc               NormalizeURIHTML DeNull
11 seq    htmlc_uri_bin           apply base_require_text   DeCR DeHTMLComments NormalizeURIHTML DeTrailingLF
11 seq    htmlr_uri               apply htmlr               NormalizeURIText
11 seq    htmlr_nd                apply htmlr               DeCharClass,digit
11 seq    utf8_raw                apply htmlc_uri_bin       TranscodeUTF8
11 seq    utf8                    apply utf8_raw            UnicodeNormalize,nfkc Regsub,\\xe3\\x80\\x82,.
11 seq    punycode                apply utf8                UTF8ToPunycode
11 seq    punycode_tl             apply punycode            ToLower
11 seq    punycode_tl_letters     apply punycode_tl         KeepCharClass,alpha
11 seq    url                     apply base_require_text   ExtractURLs,max=200
11 seq    nopunct_nows            apply html                DeCharClass,space DeCharClass,punct
11 seq    nopunct_nows_tl         apply nopunct_nows        ToLower
11 seq    nows_cpunct_tl          apply html                DeCharClass,space CollapseCharClass,punct,%2E ToLower
11 seq    number_to_pound         apply html                CollapseCharClass,digit,#
11 seq    number_to_pound_bd      apply base_decode         CollapseCharClass,digit,#
11 seq    american_phone_number   apply html                Regsub,(?:1(?:\\s{1\,3}|\\s{0\,3}[(-/.`*_~]{1\,2}\\s{0\,3}))?(?:\\(\\s{0\,3})?[2-9][[:alnum:]]{2}(?:\\s{1\,3}|\\s{0\,3}[)-/.`*_~]{1\,2}\\s{0\,3})[[:alnum:]]{3}(?:\\s{1\,3}|\\s{0\,3}[-/.`*_~]\\s{0\,3})[[:alnum:]]{4},AMERICAN_PHONE_NUMBER
11 seq    zip_file                apply base_decode_binary  Unarchive,max=30,truncate=2097152
11 seq    zip_file_header         apply base_decode_binary  MatchMimeHeaders,(?i)Content-Type:\\s{0\,10}application/(zip|x-zip-compressed|octet-stream) Truncate,1024
11 seq    text_to_digits          apply nopunct_nows_tl     Regsub,tw{1\,5}[o0],2 Regsub,f[o0u]{2\,7}r,4 Regsub,f[i1v]{2\,7}[e3],5 Regsub,[s5][i1]{1\,5}x,6 Regsub,[s5][e3v]{3\,7}n,7 Regsub,e[i1gh]{3\,7}t,8 Regsub,n[i1nc]{2\,7}[e3],9 Regsub,[o0]n{1\,5}e,1 Regsub,z[er]{2\,5}[o0],0 Regsub,t[hr]{2\,5}e{0\,5}e,3 KeepCharClass,digit
11 assign number_to_pound         19
11 assign american_phone_number   19
11 assign htmlc_uri               8,10,21,22
11 assign nopunct_nows_tl         10,19
11 assign html                    4,10,16,19
11 assign nows_cpunct_tl          19
11 assign nopunct_nows            19
11 assign base_decode             7,10,19,22
11 assign htmlc                   19
11 assign htmla                   19
11 assign punycode_tl             19
11 assign punycode_tl_letters     19
11 assign utf8_raw                19
11 assign utf8                    19
11 assign url                     19,22
11 assign base_print_tl           19
11 assign mime_headers_raw        19
11 assign mime_headers            19
11 assign content_type_mime       19
11 assign headers_raw             19
11 assign base_text               10
11 assign text_to_digits          10
11 assign number_to_pound_bd      10
11 assign zip_file_header         22
11 assign headers                 10,19,22
11 assign subject_raw             10,19,22
11 assign htmlr_uri               8
11 assign punycode                8
11 assign base_print              8
11 assign subject                 8,10,19,22
11 assign subject_letters         10,19
11 assign subject_alnum           10,19
11 assign subject_letters_tl      19
11 assign from_raw                10,19
11 assign from                    8,10,19,22
11 assign from_letters            19
11 assign to                      10,19,22
11 assign cc                      10,19,22
11 assign xmailer                 10
11 assign message_id              8,10
11 assign reply_to                8,10
11 assign dkim_signature          10,19,22
11 assign authentication_results  10,19,22
11 assign content_type_root       10,19,22
11 assign from_nopunct_nows       10
11 assign reply_to_nopunct_nows   10
11 assign received                10,19
11 assign received_no_for         8
11 assign htmlc_uri_bin           21
11 assign htmlr                   21
11 assign htmlr_nd                21
11 assign base_decode_binary      14,18
11 assign zip_file                14,18
11 assign html_bin                9
)FSL";

}  // namespace

// The line order inside the returned text is part of its meaning. Engine 21 takes htmlc_uri,
// htmlc_uri_bin, htmlr and htmlr_nd in that order, because their assign lines stand in that order;
// engine 14 takes base_decode_binary and then zip_file. Moving an assign line, or putting a new
// one between others, shifts the later positions for each engine it names, so whatever counts on
// those positions has to change with it. The view points at static storage: it stays valid for the
// whole run and must be neither written to nor freed.
vq_string flexproc_builtin_list() {
    // sizeof works here because k_builtin is an array: it counts the characters and the closing
    // NUL, and the - 1 takes the NUL off, just as the array "ab" has size 3 and gives length 2.
    // Were k_builtin turned into a pointer, sizeof would give the pointer's size, 8 on a 64-bit
    // build, and the list would shrink to 7 bytes. The length follows edits of the text by itself
    // and includes the line feed after the last assign line, so that line is terminated like the
    // others.
    return vq_string{k_builtin, sizeof(k_builtin) - 1};
}
