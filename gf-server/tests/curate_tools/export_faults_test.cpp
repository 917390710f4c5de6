// A dataset export while the copies into it, or its move into place, fail:
// the failure is the reply, and no half-made dataset is left where a
// finished one belongs.
#include "core/failpoint.hpp"
#include "tools_fixture.hpp"

#include <gtest/gtest.h>

namespace gf::handlers::test {
namespace {

namespace fp = gf::failpoint;
namespace fs = std::filesystem;

TEST(ExportWriteFaults, AFailedCopyOrMoveIsReportedAndLeavesNoDataset) {
    CurateServer server;
    auto job = make_job("cat -dog");
    install(server, job);
    // Three kept items with a high score, each backed by a real file in the cache, so that the
    // injected fault is what makes the export fail.
    for (const std::string name : {"a", "b", "c"}) {
        curator::JobItem it = classified_item("kemono:" + name, 0.9f);
        it.local_path = server.state.cache_dir / (name + ".jpg");
        gf::test::write_file(it.local_path, "IMG" + name);
        server.on_runtime(put_job_item(job, it));
    }
    struct Row {
        std::string_view site;
        fp::Fault fault;
        std::string code;
    };
    const Row rows[] = {{fp::export_copy, fp::Fault::no_space, "WRITE_FAILED"},
                        {fp::export_copy, fp::Fault::io_error, "WRITE_FAILED"},
                        {fp::export_rename, fp::Fault::io_error, "INTERNAL"}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.site));
        // A new name for each row (set0, set1, set2), because the successful export at the end of
        // a row leaves its dataset behind.
        const std::string name = "set" + std::to_string(n++);
        // The long duration keeps the fault active for the whole request, so a repeated attempt
        // inside it would fail too.
        fp::arm_for(row.site, row.fault, std::chrono::hours(1));
        auto failed = server.post("/curate/export", "name=" + name);
        // Shows that the export reached the armed site; a 500 from some other cause would not
        // raise this count.
        EXPECT_GT(fp::failures(row.site), 0u);
        fp::disarm_all();
        EXPECT_EQ(failed.status, 500u) << failed.body;
        EXPECT_NE(failed.body.find(R"("code":")" + row.code + '"'), std::string::npos) << failed.body;
        EXPECT_FALSE(fs::exists(server.state.datasets_dir / name));

        // The same name is posted again without overwrite, so this also shows that the failed
        // attempt left nothing that blocks a retry.
        auto done = server.post("/curate/export", "name=" + name);
        ASSERT_EQ(done.status, 200u) << done.body;
        EXPECT_TRUE(fs::exists(server.state.datasets_dir / name / "a.jpg"));
    }
}

}  // namespace
}  // namespace gf::handlers::test
