// Labelling while writes of the label file fail: the failure is the reply,
// and every label that was acknowledged is in the file.
#include "core/failpoint.hpp"
#include "labelling_server.hpp"

#include <gtest/gtest.h>

#include <set>

namespace gf::labelling::test {
namespace {

namespace fp = gf::failpoint;

// Each row makes one step of the append fail, then repeats the same request with the fault gone. A
// failed append must not leave its label in memory: the repeat would then be skipped as unchanged
// and answer 200 with no line in the file, which the last loop would catch.
TEST(LabelWriteFaults, AFailedAppendIsReportedAndAcknowledgedLabelsStay) {
    LabellingServer s;
    struct Row {
        std::string_view site;
        fp::Fault fault;
    };
    const Row rows[] = {{fp::labels_write, fp::Fault::no_space},
                        {fp::labels_write, fp::Fault::io_error},
                        {fp::labels_fsync, fp::Fault::io_error}};
    std::vector<std::string> acknowledged;
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.site));
        const std::string file = "f" + std::to_string(n++) + ".png";
        fp::arm_for(row.site, row.fault, std::chrono::hours(1));
        auto failed = s.post_json("/label/bulk", R"({"files":[")" + file + R"("],"label":"normal"})");
        // Shows that the armed site was really reached, so the error status below can't come from
        // something else.
        EXPECT_GT(fp::failures(row.site), 0u);
        fp::disarm_all();
        EXPECT_GE(failed.status, 500u) << failed.body;

        auto again = s.post_json("/label/bulk", R"({"files":[")" + file + R"("],"label":"normal"})");
        EXPECT_EQ(again.status, 200u) << again.body;
        // Only a 200 counts as a promise that the label is stored.
        if (again.status == 200u) acknowledged.push_back(file);
    }
    std::set<std::string> in_file;
    for (const auto& line : s.label_lines()) in_file.insert(text_of(line.at("file")));
    for (const auto& file : acknowledged) EXPECT_TRUE(in_file.contains(file)) << file;
}

}  // namespace
}  // namespace gf::labelling::test
