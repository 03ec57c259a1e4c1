/* The request head of the metrics listener (any peer that reaches its port).
 * Checks: only a first line of exactly "GET <target> HTTP/1.0|1" whose path
 * (the target up to '?') is "/metrics" is served, and the verdict depends on
 * the first line alone. */
#include <string>
#include <string_view>

#include "diag/metrics.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view head(reinterpret_cast<const char *>(data), size);
    metricsRequestVerdict v = metricsCheckRequest(head);
    FUZZ_CHECK(v == METRICS_SERVE || v == METRICS_BAD_REQUEST || v == METRICS_NOT_FOUND || v == METRICS_BAD_METHOD);

    std::string_view line = head.substr(0, head.find('\n'));
    FUZZ_CHECK(metricsCheckRequest(line) == v);
    std::string more(line);
    more += "\nX-Anything: at all\r\n";
    FUZZ_CHECK(metricsCheckRequest(more) == v);

    if (v == METRICS_SERVE) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        FUZZ_CHECK(line.substr(0, 13) == "GET /metrics?" || line.substr(0, 13) == "GET /metrics ");
        std::string_view version = line.substr(line.rfind(' ') + 1);
        FUZZ_CHECK(version == "HTTP/1.1" || version == "HTTP/1.0");
    }
    return 0;
}
