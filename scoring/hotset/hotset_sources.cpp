/*
 * Connects the update module to the hot-set: it defines two sources, listens to both and turns
 * what arrives into database changes. A signature update runs as begin, entries and end, with a
 * builder passed along as the opaque state: begin creates it, entries feed its parser, and end
 * installs or discards its contents and frees it. Categories arrive as one block and are parsed in
 * a single call. Incremental signature updates are also offered to an outbreak mediator when one
 * is available.
 */
#include "scoring/hotset/hotset_sources.h"

#include <cstdlib>

#include "config/cfe_params.h"
#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "host/host_log.h"
#include "scoring/checks/single_gene.h"
#include "scoring/outbreak/as_mediator.h"
#include "scoring/outbreak/as_store.h"

namespace {

// The loader's source kinds.
constexpr uint32_t kKindSignature = 1;
constexpr uint32_t kKindOther = 3;

constexpr int kCodeNoSignatures = 2496;
constexpr int kCodeNoCategories = 2507;
constexpr int kCodeStopSignatures = 2508;
constexpr int kCodeStopCategories = 2519;

constexpr char kSignatures[] = "signatures";
constexpr char kCategories[] = "signature categories";
constexpr char kDefaultSignatureType[] = "sp_sender_rep.4";

const mu_listener_ops kSignatureListener{
    .begin = hotset_update_begin,
    .entry = hotset_update_entry,
    .end = hotset_update_end,
};
// Only receive is set, because a category file needs no state kept between calls.
const mu_listener_ops kCategoryListener{.receive = hotset_categories_cb};
const mu_source_ops kCategorySource{.decode = hotset_categories_decode_cb};

// A null record gives a null database, which is passed on to the hot-set functions unchanged.
hotset_db *db_of(void *user) {
    auto *service = static_cast<signature_service *>(user);
    return service ? service->db : nullptr;
}

void set_error(char *error, size_t size, const char *text) {
    if (error && size) vq_strlcpy(error, size, text);
}

// The mediator to feed incremental entries to: only while it exists and "enable flurrix" is on.
// The process's own mediator is borrowed until feed_done; an installed stand-in is not.
struct FeedTarget {
    // Null means no feed: the incremental apply then gets a null callback as well.
    void *mediator;
    bool borrowed;
};

FeedTarget feed_target() {
    const single_gene_services *s = single_gene_services_current();
    const cfg_table_t *config = cfg_current();
    if (!config || !config->enable_flurrix) return {nullptr, false};
    if (s->fxm_mediator) return {s->fxm_feed_sig ? s->fxm_mediator() : nullptr, false};
    AS_mediator *m = AS_mediator_borrow();
    // A borrow that gave null is recorded as not borrowed, so feed_done does not return something
    // that was never taken.
    return {m, m != nullptr};
}

void feed_done(const FeedTarget &target) {
    if (target.borrowed) AS_mediator_return();
}

}  // namespace

// Built on the first call and kept until the process ends, so sources and listeners can hold the
// pointer as their user data.
signature_service *signature_service_global() {
    static signature_service service{hotset_db_global(), {}, {}};
    return &service;
}

void signature_sources_register(void *user) {
    auto *service = static_cast<signature_service *>(user);
    const single_gene_services *s = single_gene_services_current();
    if (!service || !s->mu_add_source) return;
    const cfg_table_t *config = cfg_current();
    // A null or empty setting falls back to the default type.
    const char *type = config && config->mu_signature_type && *config->mu_signature_type ? config->mu_signature_type
                                                                                          : kDefaultSignatureType;
    // No source operations are passed here, whereas the category source below brings its own
    // decode callback. The two also use different downloaders.
    s->mu_add_source(kSignatures, type, "hs2.z.aes", kKindSignature, nullptr, s->hs_downloader, service);
    // A failed registration is only logged, and the category source is still set up, so either
    // listener can work without the other.
    if (s->mu_add_listener && s->mu_add_listener(kSignatures, &kSignatureListener, service, &service->signatures) != 0)
        log_message(HOST_LOG_ERR, "SIGNATURES", kCodeNoSignatures, "Could not receive signature updates");
    s->mu_add_source(kCategories, "cats", "cats", kKindOther, &kCategorySource, s->mu_downloader, service);
    if (s->mu_add_listener && s->mu_add_listener(kCategories, &kCategoryListener, service, &service->categories) != 0)
        log_message(HOST_LOG_ERR, "SIGNATURES", kCodeNoCategories, "Could not receive signature category updates");
}

void signature_sources_unregister(void *user) {
    auto *service = static_cast<signature_service *>(user);
    const single_gene_services *s = single_gene_services_current();
    if (!service || !s->mu_remove_listener) return;
    if (s->mu_remove_listener(service->signatures) != 0)
        log_message(HOST_LOG_ERR, "SIGNATURES", kCodeStopSignatures, "Could not stop receiving signature updates");
    // Cleared even when the removal failed, so a repeated call does not present the old handle
    // again.
    service->signatures = mu_listener_handle{};
    if (s->mu_remove_listener(service->categories) != 0)
        log_message(HOST_LOG_ERR, "SIGNATURES", kCodeStopCategories,
                    "Could not stop receiving signature category updates");
    service->categories = mu_listener_handle{};
}

int hotset_categories_decode_cb(void *, const char *raw, size_t raw_length, vq_strbuilder *out, char *error,
                                size_t error_size) {
    // A null raw is appended as zero bytes and succeeds with nothing added; only a null out or a
    // failed append reaches the error below.
    if (out && vq_strbuilder_append(out, raw ? raw : "", raw ? raw_length : 0) == 0) return 0;
    set_error(error, error_size, "could not copy category file");
    return 1;
}

int hotset_categories_cb(void *user, const char *, int, const char *data, size_t length, char *, size_t) {
    // Complete and incremental files alike replace the whole table.
    return hotset_parse_categories(db_of(user), data, data ? length : 0) ? 0 : 1;
}

int hotset_update_begin(void *user, int index, char *error, size_t error_size, void **state) {
    if (!state) return 1;
    *state = nullptr;
    hotset_db *db = db_of(user);
    if (index == HOTSET_UPDATE_COMPLETE)
        *state = hotset_complete_update_new(db);
    else if (index == HOTSET_UPDATE_INCREMENTAL)
        *state = hotset_incremental_update_new(db);
    // Null here means either an index that is neither of the two kinds or a builder that could not
    // be made; both are reported with the same text.
    if (*state) return 0;
    set_error(error, error_size, "could not start hotset update");
    return 1;
}

int hotset_update_entry(void *, int index, const char *data, size_t length, int, char *error, size_t error_size,
                        void *state) {
    if (!state) return 1;
    // Any index but the incremental one is treated as complete. The index must stay the same
    // throughout an update, because it decides which builder type state is cast to, and a
    // different one would misread the object made by begin.
    int32_t kind = index == HOTSET_UPDATE_INCREMENTAL ? HOTSET_UPDATE_INCREMENTAL : HOTSET_UPDATE_COMPLETE;
    hotset_line_parser_t *parser = kind == HOTSET_UPDATE_COMPLETE
                                       ? &static_cast<hotset_complete_update_t *>(state)->parser
                                       : &static_cast<hotset_incremental_update_t *>(state)->parser;
    // The parser sits inside the builder, so it lasts from one entry to the next, while &kind
    // points to a local and is valid only during this call.
    if (hotset_feed(parser, data, length, hotset_update_message_cb, &kind)) return 0;
    set_error(error, error_size, "could not apply hotset entry");
    return 1;
}

int hotset_update_end(void *user, int index, int failed, int, char *error, size_t error_size, void *state) {
    int32_t kind = index == HOTSET_UPDATE_INCREMENTAL ? HOTSET_UPDATE_INCREMENTAL : HOTSET_UPDATE_COMPLETE;
    bool ok = true;
    if (kind == HOTSET_UPDATE_COMPLETE) {
        auto *u = static_cast<hotset_complete_update_t *>(state);
        // When the caller reports a failed update, nothing is installed: the builder is just freed
        // and the result is 0. Otherwise the parser must finish first, and a failure there keeps
        // the tables from being installed.
        if (!failed)
            ok = u && hotset_feed_finish(&u->parser, hotset_update_message_cb, &kind) && hotset_install_tables(u);
        hotset_complete_update_free(u);
    } else {
        auto *u = static_cast<hotset_incremental_update_t *>(state);
        if (!failed) {
            // Held only while the update is applied. There is no early return before feed_done, so
            // a borrowed mediator goes back even when the parser or the apply fails.
            FeedTarget target = feed_target();
            ok = u && hotset_feed_finish(&u->parser, hotset_update_message_cb, &kind) &&
                 hotset_apply_incremental(db_of(user), u, target.mediator ? hotset_fxm_feed_cb : nullptr,
                                          target.mediator, hotset_update_message_cb, &kind);
            feed_done(target);
        }
        hotset_incremental_update_free(u);
    }
    if (ok) return 0;
    set_error(error, error_size, "could not apply hotset update");
    return 1;
}

// Receives the mediator chosen by feed_target as user. Missing arguments return 0, so they count
// as success and not as a failed feed. An installed feed function takes precedence over
// AS_feed_sig.
int hotset_fxm_feed_cb(const hotset_signature_record *record, const hotset_verdict_t *verdict, void *user) {
    const single_gene_services *s = single_gene_services_current();
    if (!record || !verdict || !user) return 0;
    if (s->fxm_feed_sig)
        return s->fxm_feed_sig(user, record->signature, record->engine, verdict->score, verdict->category,
                               verdict->subcategory);
    return AS_feed_sig(static_cast<AS_mediator *>(user), record->signature, record->engine, verdict->score,
                       verdict->category, verdict->subcategory);
}
