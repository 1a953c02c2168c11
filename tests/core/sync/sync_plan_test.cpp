#include "core/sync/sync_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/fs/engine_constants.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen::sync {
namespace {

using test::TempDir;
using test::write_file;

// Times are nanosecond counts, so the cases below are written as whole seconds before or after L.
constexpr FileTime S = NS_PER_SECOND;
constexpr FileTime L = 1'700'000'000 * S;  // the last run

// Symbolic links need a privilege on Windows; where they cannot be made, the cases that need
// them are left out.
bool make_link(const std::filesystem::path& target, const std::filesystem::path& link,
               bool folder) {
    // The overloads taking an error_code report a failure instead of throwing, so a missing
    // privilege becomes a plain false.
    std::error_code error;
    // Windows has separate kinds of link for folders and files, so the caller must say which one
    // it needs; the target may not exist to be asked.
    if (folder) {
        std::filesystem::create_directory_symlink(target, link, error);
    } else {
        std::filesystem::create_symlink(target, link, error);
    }
    return !error;
}

// The default size equals the one in recorded(), so a case that names no size differs from its
// record by time alone.
SideFile file(const std::string& relative, FileTime mtime, std::int64_t size = 10) {
    return {relative, mtime, size};
}

// The key is the relative path exactly as given, with no case folding. A test about letter case
// has to build its keys through match_key itself.
SideListing listing(std::initializer_list<SideFile> files) {
    SideListing result;
    for (const auto& f : files) {
        result.emplace(f.relative, f);
    }
    return result;
}

PlanRules rules(bool deletions, std::optional<FileTime> last, const SyncState* state) {
    PlanRules r;
    r.a = "/a";
    r.b = "/b";
    r.sync_deletions = deletions;
    r.last_run = last;
    r.state = state;
    return r;
}

// ---------------------------------------------------------------------------------------------
// The operation table

struct TableCase {
    const char* name;
    // An empty optional means that this side has no such file.
    std::optional<SideFile> in_a;
    std::optional<SideFile> in_b;
    bool deletions;
    // When false, the rules carry no last run at all, whatever the record says.
    bool last_known;
    // The pair's record from the last sync, if any: size, time in A, time in B.
    std::optional<SyncStateEntry> record;
    // Expected: "" for none, else kind and the side of the source file.
    const char* expected;
};

// Looks only at the first operation, which is why the table also checks that there is at most one.
// For a removal the side is the one whose file goes: "remove a" deletes A's file because B's is
// gone.
std::string describe(const SyncPlan& plan) {
    if (plan.operations.empty()) {
        return "";
    }
    const auto& op = plan.operations.front();
    std::string kind = op.kind == OperationKind::copy     ? "copy"
                       : op.kind == OperationKind::remove ? "remove"
                                                          : "conflict";
    return kind + (op.side == Side::a ? " a" : " b");
}

// Takes the times first so that the size can be left out, while the entry itself stores the size
// first.
SyncStateEntry recorded(FileTime a_time, FileTime b_time, std::int64_t size = 10) {
    return {size, a_time, b_time};
}

TEST(SyncPlanTable, EachRowGivesItsOperation) {
    const FileTime old = L - 100 * S;
    const std::optional<SyncStateEntry> none;
    const TableCase cases[] = {
        // One side only: deleted on the other side only with the flag, a last run, and a record
        // that this side's file still matches.
        {"a only, all evidence", file("f", old), {}, true, true, recorded(old, old), "remove a"},
        // Each side is compared with its own record exactly: two seconds later is an edit.
        {"a only, two seconds after its record",
         file("f", L + 2 * S),
         {},
         true,
         true,
         recorded(L, L),
         "copy a"},
        // Written while the last sync ran, so later than its recorded end: still the file
        // that sync left on both sides.
        {"a only, edited during the last run",
         file("f", L + 30 * S),
         {},
         true,
         true,
         recorded(L + 30 * S, L + 30 * S),
         "remove a"},
        {"a only, changed since the record",
         file("f", L + 3 * S),
         {},
         true,
         true,
         recorded(L, L),
         "copy a"},
        {"a only, other size than recorded",
         file("f", old, 11),
         {},
         true,
         true,
         recorded(old, old),
         "copy a"},
        {"a only, flag off", file("f", old), {}, false, true, recorded(old, old), "copy a"},
        // The record is the evidence; the last run's time is not needed.
        {"a only, no last run", file("f", old), {}, true, false, recorded(old, old), "remove a"},
        {"a only, not in state", file("f", old), {}, true, true, none, "copy a"},
        {"b only, all evidence", {}, file("f", old), true, true, recorded(old, old), "remove b"},
        {"b only, changed since the record",
         {},
         file("f", L + 3 * S),
         true,
         true,
         recorded(L, L),
         "copy b"},
        {"b only, A's time recorded", {}, file("f", old), true, true, recorded(old, L), "copy b"},
        {"b only, not in state", {}, file("f", old), true, true, none, "copy b"},
        // Both sides, equal.
        {"equal", file("f", L), file("f", L), true, true, recorded(L, L), ""},
        {"1.5 s apart, b saved again", file("f", L), file("f", L + S + S / 2), true, true,
         recorded(L, L), "copy b"},
        {"1.5 s apart, as recorded", file("f", L), file("f", L + S + S / 2), true, true,
         recorded(L, L + S + S / 2), ""},
        {"unchanged, times read apart", file("f", old), file("f", old + 3600 * S), true, true,
         recorded(old, old + 3600 * S), ""},
        // Both sides, with a record: the side that differs from it has changed.
        {"both changed, a later", file("f", L + 10 * S), file("f", L + 5 * S), true, true,
         recorded(old, old), "conflict a"},
        {"both changed, b later", file("f", L + 5 * S), file("f", L + 10 * S), false, true,
         recorded(old, old), "conflict b"},
        {"both changed, same time", file("f", L + 5 * S, 1), file("f", L + 5 * S, 2), true, true,
         recorded(old, old), "conflict a"},
        {"both changed before the last run", file("f", old + 50 * S), file("f", old + 60 * S), true,
         true, recorded(old, old), "conflict b"},
        {"only b changed", file("f", L - 10 * S), file("f", L + 10 * S), true, true,
         recorded(L - 10 * S, L - 10 * S), "copy b"},
        {"only a changed", file("f", L + 10 * S), file("f", L - 10 * S), true, true,
         recorded(L - 10 * S, L - 10 * S), "copy a"},
        // Older than its record (an older copy put in its place): never carried over the other
        // side's version; B's stays, A's is set aside.
        {"only a changed, to an older time", file("f", old - 500 * S), file("f", old), true, true,
         recorded(old, old), "conflict b"},
        {"only b changed, to an older time", file("f", old), file("f", old - 500 * S), true, true,
         recorded(old, old), "conflict a"},
        {"only b changed, same time, other size", file("f", old), file("f", old, 12), true, true,
         recorded(old, old), "copy b"},
        // Both sides, without a record: two versions that differ are both kept, the newer at
        // the path, whatever their times say.
        {"equal times, other size", file("f", L, 10), file("f", L, 11), true, false, none,
         "conflict a"},
        {"no record, both after the last run", file("f", L + 10 * S), file("f", L + 5 * S), true,
         true, none, "conflict a"},
        {"no record, b newer", file("f", L - 10 * S), file("f", L + 10 * S), true, true, none,
         "conflict b"},
        {"both newer, no last run", file("f", L + 5 * S), file("f", L + 10 * S), true, false, none,
         "conflict b"},
        {"no record, same size and time", file("f", L), file("f", L), true, false, none, ""},
        {"no record, three seconds apart", file("f", L), file("f", L + 3 * S), true, false, none,
         "conflict b"},
    };
    for (const auto& c : cases) {
        SideListing a = c.in_a ? listing({*c.in_a}) : SideListing{};
        SideListing b = c.in_b ? listing({*c.in_b}) : SideListing{};
        SyncState state;
        if (c.record) {
            state.files["f"] = *c.record;
        }
        std::atomic<bool> cancel{false};
        PlanRules r = rules(c.deletions, c.last_known ? std::optional(L) : std::nullopt,
                            c.record ? &state : nullptr);
        SyncPlan plan = build_plan(a, b, r, cancel);
        EXPECT_EQ(describe(plan), c.expected) << c.name;
        EXPECT_LE(plan.operations.size(), 1u) << c.name;
    }
}

// The one decision per key, with the inputs the plan's table above cannot stage: records
// made within a coarse side's time step, a FAT side's time-zone move, an older copy's mark.
TEST(SyncPlanTable, DecideGivesEachKeyItsAction) {
    constexpr FileTime HOUR = 3600 * S;
    const FileTime old = L - 100 * S;
    const SyncStateEntry sure = recorded(L, L);
    const SyncStateEntry unsure = {10, L, L, true};
    struct Case {
        const char* name;
        std::optional<SideFile> in_a;
        std::optional<SideFile> in_b;
        std::optional<SyncStateEntry> record;
        bool coarse_a;
        bool coarse_b;
        FileTime shift_b;
        bool same_bytes;
        const char* expected;
    } cases[] = {
        {"a record of a file gone from both", {}, {}, sure, false, false, 0, false, "nothing"},
        {"unsure record, the bytes agree", file("f", L), file("f", L), unsure, true, false, 0, true,
         "equal"},
        {"unsure record, coarse A edited in its step", file("f", L), file("f", L), unsure, true,
         false, 0, false, "copy a"},
        {"unsure record, coarse B edited in its step", file("f", L), file("f", L), unsure, false,
         true, 0, false, "copy b"},
        {"unsure record, both coarse, bytes differ", file("f", L), file("f", L), unsure, true, true,
         0, false, "conflict a"},
        {"sure record, bytes never asked", file("f", L), file("f", L), sure, true, true, 0, false,
         "equal"},
        {"B an hour on, its time zone moved", file("f", L), file("f", L + HOUR), sure, false, true,
         HOUR, false, "equal"},
        {"B an hour on, no move known", file("f", L), file("f", L + HOUR), sure, false, true, 0,
         false, "copy b"},
        {"A older than its record", file("f", old), file("f", L), sure, false, false, 0, false,
         "conflict b older"},
        {"A older than its record, same bytes", file("f", old), file("f", L), sure, false, false, 0,
         true, "equal"},
        {"no record, versions differ",
         file("f", L + 3 * S),
         file("f", L),
         {},
         false,
         false,
         0,
         false,
         "conflict a"},
        // A same-size edit within the open step of a coarse side's version would not move its
        // time: that version is set aside rather than replaced.
        {"A edited, coarse B's step still open", file("f", L + 9 * S), file("f", L + 8 * S),
         recorded(L, L + 8 * S), false, true, 0, false, "conflict a"},
        {"A edited, coarse B's step closed", file("f", L + 9 * S), file("f", L), sure, false, true,
         0, false, "copy a"},
        {"a only, recorded as it is, deletions on",
         file("f", L),
         {},
         sure,
         false,
         false,
         0,
         false,
         "remove a"},
    };
    for (const auto& c : cases) {
        PlanRules r = rules(true, L, nullptr);
        SyncState state;
        if (c.record) {
            state.files["f"] = *c.record;
            r.state = &state;
        }
        r.coarse_a = c.coarse_a;
        r.coarse_b = c.coarse_b;
        r.shift_b = c.shift_b;
        r.now = L + 10 * S;
        r.same_contents = [&](const std::string&, const std::string&) { return c.same_bytes; };
        const Decision d = decide(c.in_a ? &*c.in_a : nullptr, c.in_b ? &*c.in_b : nullptr,
                                  c.record ? &*c.record : nullptr, r);
        std::string got = d.action == Action::nothing  ? "nothing"
                          : d.action == Action::equal  ? "equal"
                          : d.action == Action::copy   ? "copy"
                          : d.action == Action::remove ? "remove"
                                                       : "conflict";
        if (d.action != Action::nothing && d.action != Action::equal) {
            got += d.side == Side::a ? " a" : " b";
        }
        if (d.older) {
            got += " older";
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Where the times cannot tell, the bytes do: asked only of pairs of equal size.
TEST(SyncPlanTable, ContentsDecideWhereTimesCannot) {
    const FileTime old = L - 100 * S;
    struct Case {
        const char* name;
        SideFile in_a;
        SideFile in_b;
        std::optional<SyncStateEntry> record;
        FileTime tolerance;
        bool same_bytes;
        const char* expected;
        bool asked;
    } cases[] = {
        {"both changed alike", file("f", L + 5 * S), file("f", L + 9 * S), recorded(old, old), 0,
         true, "", true},
        {"both changed apart", file("f", L + 5 * S), file("f", L + 9 * S), recorded(old, old), 0,
         false, "conflict b", true},
        {"both changed, in one second", file("f", L + 5 * S), file("f", L + 5 * S),
         recorded(old, old), 2 * S, false, "conflict a", true},
        {"both changed, other sizes", file("f", L + 5 * S, 3), file("f", L + 9 * S, 4),
         recorded(old, old), 0, false, "conflict b", false},
        {"no record, times apart", file("f", L), file("f", L + S / 2), std::nullopt, 0, true, "",
         true},
        {"no record, differing", file("f", L), file("f", L + S / 2), std::nullopt, 0, false,
         "conflict b", true},
        // Coarse times: versions within two seconds of each other read alike.
        {"no record, coarse side", file("f", L), file("f", L + S), std::nullopt, 2 * S, false, "",
         false},
        // Saved again a moment after the sync, the same size: an edit, which the slack between
        // the two sides must not hide.
        {"only a edited, same size, just after", file("f", L + S), file("f", L), recorded(L, L),
         2 * S, false, "copy a", false},
        {"older than its record, same bytes", file("f", old - 9 * S), file("f", old),
         recorded(old, old), 0, true, "", true},
    };
    for (const auto& c : cases) {
        SyncState state;
        if (c.record) {
            state.files["f"] = *c.record;
        }
        PlanRules r = rules(true, L, c.record ? &state : nullptr);
        r.tolerance = c.tolerance;
        bool asked = false;
        r.same_contents = [&](const std::string& x, const std::string& y) {
            asked = true;
            EXPECT_EQ(x, platform::join_path("/a", "f"));
            EXPECT_EQ(y, platform::join_path("/b", "f"));
            return c.same_bytes;
        };
        std::atomic<bool> cancel{false};
        SyncPlan plan = build_plan(listing({c.in_a}), listing({c.in_b}), r, cancel);
        EXPECT_EQ(describe(plan), c.expected) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

// A FAT side shows local times: after a daylight-saving change every time has moved by the hour.
TEST(SyncPlanTable, AWholeHourMoveOfAFatSideIsNoEdit) {
    constexpr FileTime HOUR = 3600 * S;
    SyncState state;
    SideListing a;
    SideListing b;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "f" + std::to_string(i);
        const FileTime t = L - (100 + i) * S;
        state.files[name] = recorded(t, t);
        a.emplace(name, file(name, t));
        b.emplace(name, file(name, t + HOUR));
    }
    // One file edited on B since, with its size kept, and one with another size.
    b["f3"].mtime = L + 7 * S + HOUR;
    b["f4"].size = 99;
    EXPECT_EQ(time_zone_shift(b, state, Side::b), HOUR);
    EXPECT_EQ(time_zone_shift(a, state, Side::a), 0);
    PlanRules r = rules(true, L, &state);
    r.shift_b = HOUR;
    std::atomic<bool> cancel{false};
    SyncPlan plan = build_plan(a, b, r, cancel);
    ASSERT_EQ(plan.operations.size(), 2u);
    EXPECT_EQ(plan.operations[0].key, "f3");
    EXPECT_EQ(plan.operations[0].kind, OperationKind::copy);
    EXPECT_EQ(plan.operations[0].side, Side::b);
    EXPECT_EQ(plan.operations[1].key, "f4");
    EXPECT_EQ(plan.equal.size(), 8u);
    // Not an hour, or too few files alike: no move.
    b["f5"].mtime += S;
    SideListing few;
    few.emplace("f0", file("f0", L - 100 * S + HOUR));
    EXPECT_EQ(time_zone_shift(few, state, Side::b), 0);
    SideListing half = b;
    for (int i = 0; i < 5; ++i) {
        half["f" + std::to_string(i)].mtime += 7 * S;
    }
    EXPECT_EQ(time_zone_shift(half, state, Side::b), 0);
}

TEST(SyncPlanTable, OperationsCarryPathsAndSizes) {
    // "c" is later than the last run on both sides and has no record, so it conflicts, with A as
    // the source because 9 s is later than 5 s. "x.txt" and "y.txt" exist on one side each and go
    // opposite ways.
    SideListing a = listing({file("x.txt", L, 5), file("same", L, 3), file("c", L + 9 * S, 7)});
    SideListing b = listing({file("y.txt", L, 6), file("same", L, 3), file("c", L + 5 * S, 8)});
    std::atomic<bool> cancel{false};
    // Deletions are on, but with no state nothing shows that a lone file was ever on the other
    // side, so it is copied and not removed.
    SyncPlan plan = build_plan(a, b, rules(true, L - 100 * S, nullptr), cancel);
    ASSERT_EQ(plan.operations.size(), 3u);
    // Sorted by key: c, x.txt, y.txt.
    const auto& conflict = plan.operations[0];
    EXPECT_EQ(conflict.kind, OperationKind::conflict);
    EXPECT_EQ(conflict.source, platform::join_path("/a", "c"));
    EXPECT_EQ(conflict.target, platform::join_path("/b", "c"));
    // The size is that of the source file, A's 7 bytes and not B's 8.
    EXPECT_EQ(conflict.size, 7);
    const auto& x = plan.operations[1];
    EXPECT_EQ(x.kind, OperationKind::copy);
    EXPECT_EQ(x.source, platform::join_path("/a", "x.txt"));
    EXPECT_EQ(x.target, platform::join_path("/b", "x.txt"));
    EXPECT_EQ(x.size, 5);
    const auto& y = plan.operations[2];
    EXPECT_EQ(y.source, platform::join_path("/b", "y.txt"));
    EXPECT_EQ(y.target, platform::join_path("/a", "y.txt"));
    EXPECT_EQ(y.size, 6);
    // An equal pair needs no operation but stays in the plan, because next_state has to record it
    // too.
    ASSERT_EQ(plan.equal.size(), 1u);
    EXPECT_EQ(plan.equal[0].key, "same");
}

// The flag is already set when planning starts, so the two copies these files call for do not
// appear. An empty plan alone therefore does not show that the sides agree.
TEST(SyncPlanTable, CancelledPlanStopsEarly) {
    SideListing a = listing({file("1", L), file("2", L)});
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(build_plan(a, {}, rules(false, std::nullopt, nullptr), cancel).operations.empty());
}

// ---------------------------------------------------------------------------------------------
// Safe deletions

TEST(SyncPlanDeletions, StateEntryMustMatchTheRemainingFile) {
    SyncState state;
    // The two recorded times are 50 s apart, far more than the tolerance, so a mix-up of the sides
    // would change the answers below.
    state.files["f"] = {10, L - 100 * S, L - 50 * S};
    PlanRules r = rules(true, L, &state);
    // A's file as the last sync left it: deleted from B since.
    EXPECT_TRUE(deleted_on_other_side(file("f", L - 100 * S), Side::a, "f", r));
    EXPECT_TRUE(deleted_on_other_side(file("f", L - 50 * S), Side::b, "f", r));
    // Another file under that name, older than the last run: a restore, not the synced file.
    EXPECT_FALSE(deleted_on_other_side(file("f", L - 500 * S), Side::a, "f", r));
    // The time matches the record exactly here; the size of 11 against 10 is enough to make it
    // another file.
    EXPECT_FALSE(deleted_on_other_side(file("f", L - 100 * S, 11), Side::a, "f", r));
    // Side-specific times: A's time does not vouch for B's file.
    EXPECT_FALSE(deleted_on_other_side(file("f", L - 100 * S), Side::b, "f", r));
}

TEST(SyncPlanDeletions, MovedFileIsCopiedAndItsOldNameRemoved) {
    // f was synced; then moved to sub/f on A, which keeps its time.
    SyncState state;
    state.files["f"] = {10, L - 100 * S, L - 100 * S};
    // Keys use the platform's separator, so nested names are joined and not written out with a
    // slash.
    std::string moved = platform::join_path("sub", "f");
    SideListing a = listing({file(moved, L - 100 * S)});
    SideListing b = listing({file("f", L - 100 * S)});
    std::atomic<bool> cancel{false};
    // A move is not recognised as such. "f" is now only on B and matches its record, so it is
    // removed there; the new path has no record, so it is copied from A. Key order puts the
    // removal first.
    SyncPlan plan = build_plan(a, b, rules(true, L, &state), cancel);
    ASSERT_EQ(plan.operations.size(), 2u);
    EXPECT_EQ(plan.operations[0].kind, OperationKind::remove);
    EXPECT_EQ(plan.operations[0].key, "f");
    EXPECT_EQ(plan.operations[1].kind, OperationKind::copy);
    EXPECT_EQ(plan.operations[1].key, moved);
}

// Puts every file on A and leaves the first ones out on B, so that they become removals from A,
// while the rest are equal pairs. The records are added to the caller's state, which has to go to
// check_deletions afterwards along with the plan.
SyncPlan plan_removing(std::size_t removed, std::size_t kept, SyncState& state) {
    SideListing a;
    SideListing b;
    for (std::size_t i = 0; i < removed + kept; ++i) {
        std::string name = "f" + std::to_string(i);
        state.files[name] = {10, L - 100 * S, L - 100 * S};
        a.emplace(name, file(name, L - 100 * S));
        // With 10 removed and 9 kept, f0 to f9 are on A only and f10 to f18 on both sides.
        if (i >= removed) {
            b.emplace(name, file(name, L - 100 * S));
        }
    }
    std::atomic<bool> cancel{false};
    PlanRules r = rules(true, L, &state);
    return build_plan(a, b, r, cancel);
}

TEST(SyncPlanDeletions, MassDeletionGuard) {
    struct Case {
        std::size_t removed;
        std::size_t kept;
        bool refused;
    } cases[] = {
        {9, 0, false},    // under the least count, even though it is everything
        {10, 10, false},  // exactly half
        {10, 9, true},    // over half
        {11, 100, false}, {60, 40, true},
    };
    for (const auto& c : cases) {
        SyncState state;
        SyncPlan plan = plan_removing(c.removed, c.kept, state);
        PlanRules r = rules(true, L, &state);
        Result<void> refusal = check_deletions(plan, r);
        // A side emptied completely is refused by its own rule below; leave it out here.
        if (c.kept == 0) {
            continue;
        }
        EXPECT_EQ(!refusal, c.refused) << c.removed << "/" << c.kept;
        if (!refusal) {
            const std::string& text = refusal.error().message;
            EXPECT_NE(text.find(std::to_string(c.removed) + " of the " +
                                std::to_string(c.removed + c.kept) + " files in folder A"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("Sync deletions"), std::string::npos);
        }
        EXPECT_TRUE(check_deletions(plan, rules(false, L, &state)));
    }
}

TEST(SyncPlanDeletions, EmptiedSideIsRefused) {
    SyncState state;
    SyncPlan plan = plan_removing(3, 0, state);  // B holds nothing any more
    Result<void> refusal = check_deletions(plan, rules(true, L, &state));
    ASSERT_FALSE(refusal);
    EXPECT_NE(refusal.error().message.find("folder B (/b) is missing or empty"), std::string::npos)
        << refusal.error().message;
    // First sync into an empty folder: no state, nothing to refuse.
    SyncPlan first = plan_removing(0, 0, state);
    EXPECT_TRUE(check_deletions(first, rules(true, L, nullptr)));
}

TEST(SyncPlanDeletions, SideHoldingHardlyAnyRecordedFileIsRefused) {
    struct Case {
        const char* name;
        std::size_t recorded;  // files both sides held at the last sync
        std::size_t kept;      // of them, still on B as recorded
        bool other_file_on_b;  // a file B gained meanwhile (a fresh stick's own file)
        bool refused;
    } cases[] = {
        {"8 files, a fresh stick", 8, 0, true, true}, {"1 file, gone from B", 1, 0, false, true},
        {"10 files, 1 left", 10, 1, false, true},     {"20 files, 2 left", 20, 2, false, true},
        {"10 files, 2 left", 10, 2, false, false},    {"10 files, 5 left", 10, 5, true, false},
    };
    for (const auto& c : cases) {
        SyncState state;
        SideListing a;
        SideListing b;
        for (std::size_t i = 0; i < c.recorded; ++i) {
            std::string name = "f" + std::to_string(i);
            state.files[name] = {10, L - 100 * S, L - 100 * S};
            a.emplace(name, file(name, L - 100 * S));
            if (i < c.kept) {
                b.emplace(name, file(name, L - 100 * S));
            }
        }
        if (c.other_file_on_b) {
            std::string guid =
                platform::join_path("System Volume Information", "IndexerVolumeGuid");
            b.emplace(guid, file(guid, L + 100 * S, 76));
        }
        std::atomic<bool> cancel{false};
        PlanRules r = rules(true, L, &state);
        SyncPlan plan = build_plan(a, b, r, cancel);
        Result<void> refusal = check_deletions(plan, r);
        EXPECT_EQ(!refusal, c.refused) << c.name;
        if (!refusal) {
            EXPECT_NE(
                refusal.error().message.find(
                    "folder B (/b) is missing or empty, or was replaced: it holds " +
                    std::to_string(c.kept) + " of the " + std::to_string(c.recorded) + " files"),
                std::string::npos)
                << refusal.error().message;
        }
        // Without deletions a replaced side only gets the files back.
        EXPECT_TRUE(check_deletions(plan, rules(false, L, &state))) << c.name;
    }
}

TEST(SyncPlanDeletions, NextStateKeepsTheRecordOfAFailedPath) {
    SyncState previous;
    // Both records are older than A's new times and equal to B's, so each file counts as changed
    // on A alone and is copied to B.
    previous.files["stuck"] = {10, L - 100 * S, L - 100 * S};
    previous.files["fine"] = {10, L - 100 * S, L - 100 * S};
    // Both changed on A since; the copy of "stuck" fails every time.
    SideListing a = listing({file("stuck", L + 50 * S), file("fine", L + 60 * S)});
    SideListing b = listing({file("stuck", L - 100 * S), file("fine", L - 100 * S)});
    std::atomic<bool> cancel{false};
    SyncPlan plan = build_plan(a, b, rules(true, L, &previous), cancel);
    ASSERT_EQ(plan.operations.size(), 2u);  // fine, stuck
    // Results are matched to operations by position, and these follow key order: "fine" first,
    // then "stuck". The time in a successful result is the one the copy has on its target.
    std::vector<OperationResult> results = {{true, L + 60 * S}, {false, 0}};
    SyncState next = next_state(plan, results, &previous);
    EXPECT_EQ(next.files.at("fine"), (SyncStateEntry{10, L + 60 * S, L + 60 * S}));
    // If the failed copy were recorded with A's new time, both sides would match their record on
    // the next run and the change would never reach B.
    EXPECT_EQ(next.files.at("stuck"), previous.files.at("stuck"));
    // So the next plan still sees a change on A alone: a copy, not a conflict.
    b["fine"] = file("fine", L + 60 * S);
    // The last run is now later than A's change at L + 50 s, so comparing with it would show
    // nothing new; the record that was kept still does.
    SyncPlan again = build_plan(a, b, rules(true, L + 500 * S, &next), cancel);
    ASSERT_EQ(again.operations.size(), 1u);
    EXPECT_EQ(again.operations[0].kind, OperationKind::copy);
    EXPECT_EQ(again.operations[0].side, Side::a);
}

TEST(SyncPlanDeletions, NextStateKeepsOnlyPairsThatEndedEqual) {
    SyncState previous;
    previous.files["gone"] = {10, L - 100 * S, L - 100 * S};
    previous.files["locked"] = {10, L - 100 * S, L - 100 * S};
    // Only "gone" and "locked" have records, so they become removals from A. "new" and "fail" are
    // unknown to the state and become copies, and "eq" is within tolerance of B's file.
    SideListing a = listing({file("eq", L), file("new", L + 50 * S, 4), file("fail", L, 3),
                             file("gone", L - 100 * S), file("locked", L - 100 * S)});
    SideListing b = listing({file("eq", L + S)});
    std::atomic<bool> cancel{false};
    SyncPlan plan = build_plan(a, b, rules(true, L, &previous), cancel);
    // Order: eq (equal), fail, gone, locked, new.
    ASSERT_EQ(plan.operations.size(), 4u);
    // One result for each operation, in plan order; the equal pair "eq" has no slot here.
    std::vector<OperationResult> results(4);
    results[0] = {false, 0};              // fail: the copy failed
    results[1] = {true, 0};               // gone: deleted
    results[2] = {false, 0};              // locked: the deletion failed
    // The extra nanosecond makes the copy's time differ from its source's, so the check below can
    // tell which of them was stored for B.
    results[3] = {true, L + 50 * S + 1};  // new: copied
    SyncState next = next_state(plan, results, &previous);
    EXPECT_EQ(next.files.size(), 3u);
    // An equal pair is recorded even though the earlier state did not know it, and each side keeps
    // its own time, not a common one.
    EXPECT_EQ(next.files.at("eq"), (SyncStateEntry{10, L, L + S}));
    EXPECT_EQ(next.files.at("new"), (SyncStateEntry{4, L + 50 * S, L + 50 * S + 1}));
    // Without this record the next run would take "locked" for a new file on A and copy it back to
    // B, undoing the deletion.
    EXPECT_EQ(next.files.at("locked"), previous.files.at("locked"));
    // This path had no earlier record to keep, so after the failed copy it stays unknown and is
    // tried again as a new file.
    EXPECT_EQ(next.files.count("fail"), 0u);
    EXPECT_EQ(next.files.count("gone"), 0u);
}

TEST(SyncPlanPair, NestedOrSameFoldersAreRefused) {
    TempDir tmp;
    std::string a = tmp.str("a");
    std::filesystem::create_directories(tmp.path() / "a" / "b");
    std::filesystem::create_directories(tmp.path() / "c");
    EXPECT_FALSE(check_pair(a, platform::join_path(a, "b")));
    EXPECT_FALSE(check_pair(platform::join_path(a, "b"), a));
    EXPECT_FALSE(check_pair(a, a));
    EXPECT_TRUE(check_pair(a, tmp.str("c")));
    EXPECT_TRUE(check_pair(a, tmp.str("ab")));  // a prefix of the text, not a parent
    // A link that puts B inside A.
    if (make_link(tmp.path() / "a", tmp.path() / "link", true)) {
        EXPECT_FALSE(check_pair(tmp.str("link"), platform::join_path(a, "b")));
    }
}

// ---------------------------------------------------------------------------------------------
// Conflicted names

TEST(SyncPlanNames, ConflictedName) {
    // The suffix goes before the last dot, so only ".gz" counts as the extension of
    // "archive.tar.gz". Leading dots start no extension: ".profile" gets the suffix at its end,
    // while ".config.json" still splits at its second dot.
    const std::pair<std::string, std::string> cases[] = {
        {"report.docx", "report-conflicted.docx"}, {"archive.tar.gz", "archive.tar-conflicted.gz"},
        {".profile", ".profile-conflicted"},       {"notes", "notes-conflicted"},
        {"..hidden", "..hidden-conflicted"},       {".config.json", ".config-conflicted.json"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(conflicted_name(in), out);
        // The folder has a dot of its own, so a search for the extension over the whole path would
        // split "d.ir" for names such as "notes".
        std::string folder = platform::join_path(platform::join_path("/x", "d.ir"), in);
        EXPECT_EQ(conflicted_name(folder),
                  platform::join_path(platform::join_path("/x", "d.ir"), out));
    }
    // The same trap with a relative path: the dot in "v1.2" must not be taken for the start of an
    // extension.
    EXPECT_EQ(conflicted_name(platform::join_path("v1.2", "notes")),
              platform::join_path("v1.2", "notes-conflicted"));
}

// ---------------------------------------------------------------------------------------------
// A side's listing, on real trees

TEST(SyncPlanListing, WalkRules) {
    TempDir tmp;
    auto root = tmp.path() / "side";
    write_file(root / "top.txt", "12345");
    write_file(root / "sub" / "deep" / "d.txt", "x");
    write_file(root / ".trovalen_index.bin", "cache");
    write_file(root / "sub" / ".trovalen_index.bin", "cache");
    write_file(root / "half.txt.0123456789abcdef.trovalen.~part", "sync's own leftover");
    write_file(root / "notes.trovalen.~part", "a user's file that looks alike");
    write_file(root / ".trovalen_index.bin.0123456789abcdef.tmp", "a cache being written");
    write_file(root / ".trovalen_run.lock", "");
    write_file(root / "report.txt.~part", "a user's file");
    write_file(root / "data" / "state.json", "{}");
    write_file(tmp.path() / "outside" / "o.txt", "o");
    write_file(tmp.path() / "target.txt", "target!");
    std::filesystem::create_directories(root / "empty");
    const bool links = make_link(tmp.path() / "outside", root / "linked_dir", true) &&
                       make_link(tmp.path() / "target.txt", root / "linked_file", false) &&
                       make_link(tmp.path() / "missing", root / "dangling", false);
    test::set_mtime(tmp.path() / "target.txt", 1'600'000'000.5);

    for (int threads : {1, 4}) {
        ListRules list_rules;
        list_rules.skip_folders = {platform::case_fold_path(tmp.str("side/data"))};
        list_rules.threads = threads;
        std::atomic<bool> cancel{false};
        std::vector<HeldPath> held;
        std::vector<std::string> leftovers;
        list_rules.leftovers = &leftovers;
        SideListing result = list_side(tmp.str("side"), list_rules, cancel, &held);

        std::string deep = platform::join_path(platform::join_path("sub", "deep"), "d.txt");
        ASSERT_EQ(result.size(), 4u) << threads;
        EXPECT_EQ(result.count("report.txt.~part"), 1u);
        EXPECT_EQ(result.count("notes.trovalen.~part"), 1u);
        EXPECT_EQ(leftovers, (std::vector<std::string>{platform::join_path(
                                 tmp.str("side"), "half.txt.0123456789abcdef.trovalen.~part")}));
        ASSERT_EQ(result.count("top.txt"), 1u);
        EXPECT_EQ(result.at("top.txt").size, 5);
        ASSERT_EQ(result.count(deep), 1u);
        EXPECT_EQ(result.at(deep).relative, deep);
        // Links are neither followed nor listed: the run leaves them, and whatever the other
        // side holds under their names, alone.
        std::set<std::string> links_held;
        for (const auto& path : held) {
            EXPECT_EQ(path.reason, HoldReason::link) << path.relative;
            links_held.insert(path.relative);
        }
        if (links) {
            EXPECT_EQ(links_held, (std::set<std::string>{"dangling", "linked_dir", "linked_file"}));
        } else {
            EXPECT_TRUE(links_held.empty());
        }
    }
}

TEST(SyncPlanListing, ThreadsListEveryFolderOnce) {
    TempDir tmp;
    std::size_t expected = 0;
    // Makes 40 leaf folders with one to four files each, 100 in all. The outer folders are shared,
    // as i = 0 and i = 35 both lie under d0/e0, so threads meet in common parents.
    for (int i = 0; i < 40; ++i) {
        std::string folder =
            "d" + std::to_string(i % 7) + "/e" + std::to_string(i % 5) + "/f" + std::to_string(i);
        for (int j = 0; j <= i % 4; ++j) {
            write_file(tmp.path() / "side" / folder / ("x" + std::to_string(j)), "1");
            ++expected;
        }
    }
    std::atomic<bool> cancel{false};
    ListRules one;
    ListRules many;
    many.threads = 8;
    SideListing a = list_side(tmp.str("side"), one, cancel);
    SideListing b = list_side(tmp.str("side"), many, cancel);
    EXPECT_EQ(a.size(), expected);
    ASSERT_EQ(b.size(), expected);
    // Equal sizes plus each key found in the other listing mean that both hold the same set of
    // files.
    for (const auto& [key, f] : a) {
        ASSERT_EQ(b.count(key), 1u) << key;
        EXPECT_EQ(b.at(key).mtime, f.mtime);
    }
}

TEST(SyncPlanListing, MissingRootAndCancel) {
    TempDir tmp;
    std::atomic<bool> cancel{false};
    // A missing root gives an empty listing and no exception, so the listing alone cannot tell it
    // from an empty folder; check_deletions is what keeps that from emptying the other side.
    EXPECT_TRUE(list_side(tmp.str("nothing"), {}, cancel).empty());
    write_file(tmp.path() / "side" / "f", "1");
    write_file(tmp.path() / "side" / "g", "1");
    // Both files exist by now, so it is the flag alone that empties the second listing.
    cancel = true;
    EXPECT_TRUE(list_side(tmp.str("side"), {}, cancel).empty());
}

TEST(SyncPlanListing, UnreadableFolderIsLeftOut) {
    // Root passes the permission checks on Unix-like systems, so the folder could not be made
    // unreadable there.
    if (test::running_as_root()) {
        GTEST_SKIP() << "as root a folder without permissions can still be listed";
    }
    TempDir tmp;
    write_file(tmp.path() / "side" / "ok", "1");
    write_file(tmp.path() / "side" / "closed" / "hidden", "1");
    std::filesystem::permissions(tmp.path() / "side" / "closed", std::filesystem::perms::none);
    std::vector<platform::DirEntry> probe;
    // Tries the platform's own listing call first: when it returns no error, the folder is still
    // readable and the case cannot be set up.
    if (!platform::list_directory(tmp.str("side/closed"), probe)) {
        // On Windows the permission bits only set the read-only attribute.
        std::filesystem::permissions(tmp.path() / "side" / "closed", std::filesystem::perms::all);
        GTEST_SKIP() << "a folder without permissions can still be listed here";
    }
    std::atomic<bool> cancel{false};
    std::vector<HeldPath> held;
    SideListing result = list_side(tmp.str("side"), {}, cancel, &held);
    // Restored before the checks, since a failing ASSERT leaves the test at once and the temporary
    // folder could then not be removed completely.
    std::filesystem::permissions(tmp.path() / "side" / "closed", std::filesystem::perms::all);
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(result.count("ok"), 1u);
    ASSERT_EQ(held.size(), 1u);
    // Only the folder itself is reported, with the system's error; what lies below it is unknown
    // to the walk.
    EXPECT_EQ(held[0].relative, "closed");
    EXPECT_EQ(held[0].reason, HoldReason::unreadable);
    EXPECT_EQ(held[0].error, std::errc::permission_denied);
}

TEST(SyncPlanListing, HeldPathsAreLeftAloneWithEverythingBelow) {
    // B's folder "photos" could not be listed; A's "link" is a symbolic link.
    const std::string inside = platform::join_path("photos", "p1.jpg");
    const std::string deeper = platform::join_path(platform::join_path("photos", "x"), "p2.jpg");
    const std::string below_link = platform::join_path("link", "f");
    // To the planner these look like files missing from B. Without the held paths the recorded one
    // would be planned for deletion from A and the unrecorded one for a copy.
    SideListing a =
        listing({file(inside, L), file(deeper, L), file("photosX", L), file("other", L)});
    // Here the held name is on the other side: B has a real file below a path that is a link on A,
    // so it must not be copied into that link.
    SideListing b = listing({file(below_link, L), file("new", L)});
    SyncState state;
    state.files[inside] = {10, L, L};
    state.files["other"] = {10, L, L};
    PlanRules r = rules(true, L, &state);
    // A held path covers itself and what lies below it, by whole path parts. "photosX" merely
    // starts with the same letters and is copied as usual.
    r.held = {"photos", "link"};
    std::atomic<bool> cancel{false};
    SyncPlan plan = build_plan(a, b, r, cancel);
    std::set<std::string> keys;
    for (const auto& op : plan.operations) {
        // Only removals are told apart here; any other kind of operation reads as a copy.
        keys.insert(op.key + (op.kind == OperationKind::remove ? " remove" : " copy"));
    }
    // "other" is removed from A (gone from B, as recorded); nothing under photos or link moves.
    EXPECT_EQ(keys, (std::set<std::string>{"new copy", "other remove", "photosX copy"}));
    // Holds just the path that has a record. The other paths below the held folders had none, so
    // there is nothing to carry over for them.
    EXPECT_EQ(plan.held_keys, (std::vector<std::string>{inside}));
    // The held record survives the run.
    SyncState next = next_state(plan, std::vector<OperationResult>(plan.operations.size()), &state);
    EXPECT_EQ(next.files.count(inside), 1u);
    EXPECT_TRUE(is_held("photos", r.held));
    // The opposite case to "photosX": a name that is shorter than the held path is not covered by
    // it.
    EXPECT_FALSE(is_held("photo", r.held));
    EXPECT_TRUE(is_held(below_link, r.held));
    EXPECT_TRUE(is_held("anything", {""}));  // the root itself could not be listed
}

TEST(SyncPlanListing, LetterCaseFollowsTheFileSystem) {
    bool folds = file_system_folds_case();
    // Two spellings must share a key exactly when the file system treats them as one name, so a
    // single check serves both kinds of system.
    EXPECT_EQ(match_key("Docs", folds) == match_key("docs", folds), folds);
    SideListing a = listing({file("Report.txt", L)});
    SideListing b;
    b.emplace(match_key("report.TXT", folds), file("report.TXT", L));
    // listing() stored the name unfolded. The key has to be folded as B's was, or the two would
    // never be paired.
    if (folds) {
        a = {{match_key("Report.txt", true), file("Report.txt", L)}};
    }
    std::atomic<bool> cancel{false};
    SyncPlan plan = build_plan(a, b, rules(false, std::nullopt, nullptr), cancel);
    // Where case is folded the two names are one file, equal on both sides; elsewhere they
    // are two files, each copied to the other side.
    EXPECT_EQ(plan.operations.size(), folds ? 0u : 2u);
}

}  // namespace
}  // namespace trovalen::sync
