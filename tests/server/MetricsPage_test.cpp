// What the metrics page makes of the figures other plugins publish on the
// host's board: families grouped and written once, text escaped as the format
// asks, and whatever would make the page unreadable left out.
#include "MetricsPage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An empty `label` stands for a sample without labels: figure("zz_b", G, 7) is expected on the
// page as "zz_b 7", with no braces. The default help "h" gives the short HELP lines the cases
// below expect.
Figure figure(const std::string& name, Figure::Kind kind, double value, const std::string& label = "",
              const std::string& labelValue = "", const std::string& help = "h") {
    Figure f;
    f.name = name;
    f.kind = kind;
    f.value = value;
    f.label = label;
    f.labelValue = labelValue;
    f.help = help;
    return f;
}

/// The page's lines of the families whose names begin with `prefix`, HELP and TYPE included.
std::vector<std::string> linesAbout(const std::vector<Figure>& published, const std::string& prefix) {
    // Only `published` is filled in, so the page's own families are still rendered from a default
    // snapshot; the prefix filter keeps them out of the comparison.
    MetricsSnapshot snapshot;
    snapshot.published = published;
    std::istringstream page(renderMetricsPage(snapshot));
    std::vector<std::string> found;
    for (std::string line; std::getline(page, line);) {
        // rfind with position 0 matches only at the start of the line. With the prefix "zz", "#
        // TYPE zz_b gauge" and "zz_b 7" are kept in page order.
        if (line.rfind(prefix, 0) == 0 || line.rfind("# HELP " + prefix, 0) == 0 ||
            line.rfind("# TYPE " + prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

typedef std::vector<std::string> Lines;

} // namespace

TEST(MetricsPagePublishedTest, FamiliesAreGroupedEscapedAndCheckedByCase) {
    const Figure::Kind C = Figure::Counter, G = Figure::Gauge;
    struct Case {
        const char* what;
        std::vector<Figure> published;
        Lines expected;
    };
    // Order matters within a case. In the last one the first sample settles the family as a
    // counter with cause="a", so the repeat with value 2 and the gauge with value 4 are dropped
    // and only 1 remains. In the escaping case a real newline must come out as backslash and n, or
    // it would split the sample over two lines.
    const Case cases[] = {
        {"samples of one family are written together, in the order given",
         {figure("zz_a_total", C, 1, "cause", "one"), figure("zz_b", G, 7), figure("zz_a_total", C, 2, "cause", "two")},
         {"# HELP zz_a_total h", "# TYPE zz_a_total counter", "zz_a_total{cause=\"one\"} 1",
          "zz_a_total{cause=\"two\"} 2", "# HELP zz_b h", "# TYPE zz_b gauge", "zz_b 7"}},
        {"label values and help are escaped",
         {figure("zz_e", G, 1, "v", "q\"b\\n\nl", "back\\slash\nnext")},
         {"# HELP zz_e back\\\\slash\\nnext", "# TYPE zz_e gauge", "zz_e{v=\"q\\\"b\\\\n\\nl\"} 1"}},
        {"numbers: whole, fractional, large, not a number",
         {figure("zz_n", G, 12345678901.0, "k", "whole"), figure("zz_n", G, 0.5, "k", "half"),
          figure("zz_n", G, 1e300, "k", "large"), figure("zz_n", G, std::nan(""), "k", "nan")},
         {"# HELP zz_n h", "# TYPE zz_n gauge", "zz_n{k=\"whole\"} 12345678901", "zz_n{k=\"half\"} 0.5",
          "zz_n{k=\"large\"} 1.0000000000000001e+300", "zz_n{k=\"nan\"} NaN"}},
        {"bad metric names are left out",
         {figure("9zz_bad", G, 1), figure("zz_bad\n", G, 1), figure("zz bad", G, 1), figure("zz-bad", G, 1),
          figure("", G, 1)},
         {}},
        {"a bad label name, a repeated label and a sample of another kind are left out",
         {figure("zz_k_total", C, 1, "cause", "a"), figure("zz_k_total", C, 2, "cause", "a"),
          figure("zz_k_total", C, 3, "bad-label", "b"), figure("zz_k_total", G, 4, "cause", "c")},
         {"# HELP zz_k_total h", "# TYPE zz_k_total counter", "zz_k_total{cause=\"a\"} 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole vectors are compared, so an extra, missing or reordered line fails; an empty
        // `expected` means no line may begin with the prefix.
        EXPECT_EQ(linesAbout(c.published, "zz"), c.expected);
    }
}

TEST(MetricsPagePublishedTest, APublishedFamilyCannotTakeOneOfThePagesOwn) {
    const Lines own = linesAbout({}, "velmora_bus_sinks");
    // HELP, TYPE and one sample. Without this check, two empty results would compare equal below.
    ASSERT_EQ(own.size(), 3u);
    // A published 99 or its help "h" would change these lines if it replaced or joined the page's
    // own family.
    EXPECT_EQ(linesAbout({figure("velmora_bus_sinks", Figure::Gauge, 99)}, "velmora_bus_sinks"), own);
}
