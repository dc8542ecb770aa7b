#include "net/tls_ctx.h"

CURLcode tls_ssl_ctx_setup(CURL *, void *, void *) {
    return CURLE_OK;
}
