// The destination index cache when something else has been put at its name: never read through
// a link, never blocking on a FIFO or a device, never written through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/engine/dest_cache.h"
#include "core/engine/dest_index.h"
#include "core/engine/dest_indexing.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

TEST(DestCacheSpecialFiles, AnythingButARegularFileMeansAFullWalkAndAGoodCache) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& cache, const fs::path& outside)> plant;
        std::string outside_after;  // what the file outside the destination must still hold
    };
    const std::vector<Case> cases = {
        {"FIFO",
         [](const fs::path& cache, const fs::path&) {
             ASSERT_EQ(::mkfifo(cache.c_str(), 0644), 0);
         },
         "precious"},
        {"link to /dev/zero",
         [](const fs::path& cache, const fs::path&) { fs::create_symlink("/dev/zero", cache); },
         "precious"},
        {"link to a file outside",
         [](const fs::path& cache, const fs::path& outside) { fs::create_symlink(outside, cache); },
         "precious"},
        {"link to this destination's own good cache, moved outside",
         [](const fs::path& cache, const fs::path& outside) {
             fs::rename(cache, outside);
             fs::create_symlink(outside, cache);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string dest = platform::normalize_path(tmp.str("dest"));
        write_file(tmp.path() / "dest" / "a.txt", "a");
        write_file(tmp.path() / "dest" / "sub" / "b.txt", "bb");
        const fs::path cache = dest_cache_path(dest);
        const fs::path outside = tmp.path() / "outside.bin";
        IndexContext context;
        index_dest_fast(dest, context);  // a good cache first
        write_file(outside, "precious");
        if (c.outside_after.empty()) {
            fs::remove(outside);  // the case moves the good cache there
        } else {
            fs::remove(cache);
        }
        std::string outside_before;
        c.plant(cache, outside);
        if (fs::exists(outside)) {
            outside_before = read_file(outside);
        }
        EXPECT_FALSE(load_dest_cache(dest).has_value());
        const DestIndex index = index_dest_fast(dest, context);
        EXPECT_EQ(index.file_count(), 2u);
        // Replaced by a regular file of its own; what a link pointed at is untouched.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache)));
        EXPECT_TRUE(load_dest_cache(dest).has_value());
        if (!c.outside_after.empty()) {
            EXPECT_EQ(read_file(outside), c.outside_after);
        } else {
            EXPECT_EQ(read_file(outside), outside_before);
        }
    }
}

}  // namespace
}  // namespace trovalen
