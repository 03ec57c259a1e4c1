#include "diag/sparkline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string render(const std::vector<double> &values, const std::vector<const char *> &labels, int columns,
                   int rows, int flags) {
    sparklineSequence *seq = createSparklineSequence();
    for (size_t j = 0; j < values.size(); j++) sparklineSequenceAddSample(seq, values[j], j < labels.size() ? labels[j] : nullptr);
    sds out = sparklineRender(sdsempty(), seq, columns, rows, flags);
    std::string s(out, sdslen(out));
    sdsfree(out);
    freeSparklineSequence(seq);
    return s;
}

TEST(Sparkline, Rendering) {
    struct {
        std::vector<double> values;
        std::vector<const char *> labels;
        int columns, rows, flags;
        std::string expected;
    } cases[] = {
        /* Equal samples sit on the bottom row. */
        {{5, 5, 5}, {}, 80, 2, SPARKLINE_FILL, "   \n___\n"},
        /* Levels 0..5 over two rows, filled under the curve. */
        {{0, 1, 2, 3, 4, 5}, {}, 80, 2, SPARKLINE_FILL, "   _o#\n_o#|||\n"},
        {{0, 1, 2, 3, 4, 5}, {}, 80, 2, SPARKLINE_NO_FLAGS, "   _-`\n_-`   \n"},
        /* Labels read downwards; a shorter label leaves a space. */
        {{1, 2}, {"10s", "5s"}, 80, 1, SPARKLINE_FILL, "_#\n15\n0s\ns \n"},
        /* Chunks of `columns` samples, separated by an empty line. */
        {{0, 5, 0}, {}, 2, 1, SPARKLINE_FILL, "_#\n\n_\n"},
    };
    for (auto &tc : cases)
        EXPECT_EQ(render(tc.values, tc.labels, tc.columns, tc.rows, tc.flags), tc.expected);
}

}  // namespace
