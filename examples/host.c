/* The smallest complete host of the engine, in C.
 *
 *   host LIBRARY CONFIG_DIR MESSAGE
 *
 * Loads the engine with dlopen, hands it a version-14 service table over one message held in a
 * buffer, brings it up with the configuration directory, scores the message with
 * VQ_Tarv_ScoreMessage42 and prints the score and the analysis header. The message has no SMTP
 * envelope here; a mail server fills the envelope slots from its own session.
 *
 * Build against an installed tree:  cc $(pkg-config --cflags tarvik) host.c -o host -ldl
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tarvik.h>

/* The host's own message object: the engine only passes the pointer back to the services. */
struct message {
    host_message_t record;
    void *user_data;
};

static void log_line(int level, const char *facility, const char *text) {
    fprintf(stderr, "engine [%d] %s: %s\n", level, facility ? facility : "-", text);
}

static int envelope_present(void *msg) {
    (void)msg;
    return 0;
}

static const host_message_t *message_record(void *msg) {
    return &((struct message *)msg)->record;
}

static void set_user_data(void *msg, void *cell) {
    ((struct message *)msg)->user_data = cell;
}

static void *get_user_data(void *msg) {
    return ((struct message *)msg)->user_data;
}

static void *need(void *library, const char *name) {
    void *symbol = dlsym(library, name);
    if (!symbol) {
        fprintf(stderr, "host: the engine has no export %s\n", name);
        exit(2);
    }
    return symbol;
}

static char *read_file(const char *path, size_t *size) {
    FILE *file = fopen(path, "rb");
    if (!file) return NULL;
    char *data = NULL;
    size_t used = 0, room = 0, got;
    do {
        if (used == room) {
            room = room ? room * 2 : 65536;
            char *grown = realloc(data, room);
            if (!grown) break;
            data = grown;
        }
        got = fread(data + used, 1, room - used, file);
        used += got;
    } while (got > 0);
    int failed = ferror(file) || !data;
    fclose(file);
    if (failed) {
        free(data);
        return NULL;
    }
    *size = used;
    return data;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: host LIBRARY CONFIG_DIR MESSAGE\n");
        return 2;
    }
    size_t size = 0;
    char *data = read_file(argv[3], &size);
    if (!data) {
        fprintf(stderr, "host: cannot read %s\n", argv[3]);
        return 1;
    }
    /* NODELETE: the engine's thread-local state is released at thread exit, after any dlclose. */
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) {
        fprintf(stderr, "host: %s\n", dlerror());
        free(data);
        return 1;
    }

    /* The engine copies the table during the boot call; unused slots stay null. */
    host_sdi_v14_t table;
    memset(&table, 0, sizeof table);
    table.log_line = log_line;
    table.envelope_present = envelope_present;
    table.message_record = message_record;
    table.set_user_data = set_user_data;
    table.get_user_data = get_user_data;
    int (*boot)(int, const void *) = (int (*)(int, const void *))need(library, "TARVIK_BOOT_SDI");
    if (boot(14, &table) != 14) {
        fprintf(stderr, "host: the engine refused service table version 14\n");
        return 1;
    }

    /* No keys override the configuration; the state directory is "var" below the current one. */
    int (*bootstrap)(const char *, const char **, const char **, uint32_t) =
        (int (*)(const char *, const char **, const char **, uint32_t))need(library,
                                                                            "VQ_Tarv_bootstrap_initialization");
    if (bootstrap(argv[2], NULL, NULL, 0) != 0) {
        fprintf(stderr, "host: the engine could not be brought up\n");
        return 1;
    }

    struct message message;
    memset(&message, 0, sizeof message);
    message.record.data = data;
    message.record.size = size;
    int (*score_message)(void *, const char *, void *, const uint64_t *, const char *, uint32_t, int32_t, int *,
                         char **, VQ_Tarv_Result **) =
        (int (*)(void *, const char *, void *, const uint64_t *, const char *, uint32_t, int32_t, int *, char **,
                 VQ_Tarv_Result **))need(library, "VQ_Tarv_ScoreMessage42");
    void (*free_text)(void *) = (void (*)(void *))need(library, "VQ_Tarv_Free");
    void (*free_result)(VQ_Tarv_Result *) = (void (*)(VQ_Tarv_Result *))need(library, "VQ_Tarv_Free_Result");

    int score = 0;
    char *header = NULL;
    VQ_Tarv_Result *result = NULL;
    /* Null context, KV data and engine mask: the configured attributes, no KV data, every engine. */
    int rc = score_message(&message, NULL, NULL, NULL, data, (uint32_t)size, 0, &score, &header, &result);
    if (rc == 0) {
        printf("score %d\n", score);
        printf("header %s\n", header ? header : "");
    } else {
        fprintf(stderr, "host: scoring returned %d\n", rc);
    }
    free_text(header);
    free_result(result);

    /* Hosts of the scoring exports shut the engine down by unloading it (the plug-in checks have
     * a shutdown call of their own). */
    dlclose(library);
    free(data);
    return rc == 0 ? 0 : 1;
}
