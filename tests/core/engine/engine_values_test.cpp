// The engine's domain values and their texts: the texts are what the log, the messages and the
// command line show, and each parses back to its value.
#include <gtest/gtest.h>

#include "core/fs/engine_constants.h"
#include "core/fs/file_error.h"
#include "core/run/progress.h"
#include "core/run/run_plan.h"
#include "core/sync/sync_plan.h"

namespace trovalen {
namespace {

// Pairs one value with the exact text it must have. The same text serves both directions, so a
// wrong letter or a change of case fails as output and as input.
template <class T>
struct TextCase {
    T value;
    const char* text;
};

// Runs both directions over a table of values. Callers name T themselves because it cannot be
// deduced from a braced list, while Parse is deduced from the function passed. The overload of
// to_text is chosen by T, so a new enum needs its own to_text and a parser that returns an
// optional.
template <class T, class Parse>
void expect_texts(const std::vector<TextCase<T>>& cases, Parse parse) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_text(c.value), c.text);
        // An empty optional never equals a value, so a text the parser does not know fails here
        // too.
        EXPECT_EQ(parse(c.text), c.value);
    }
    // Unknown and empty text must give no value at all, not fall back to some default enumerator.
    EXPECT_EQ(parse("unknown"), std::nullopt);
    EXPECT_EQ(parse(""), std::nullopt);
}

// The rows are written by hand: a value added to one of these enums is checked only once it gets a
// row here.
TEST(EngineValues, EveryValueHasOneTextThatParsesBack) {
    expect_texts<RunPhase>({{RunPhase::scanning, "scanning"},
                            {RunPhase::copying, "copying"},
                            {RunPhase::done, "done"},
                            {RunPhase::cancelled, "cancelled"}},
                           parse_run_phase);
    // The text for remove is "delete", a C++ keyword that cannot name an enumerator, so texts
    // cannot simply be derived from the enumerators' names.
    expect_texts<OperationKind>({{OperationKind::copy, "copy"},
                                 {OperationKind::remove, "delete"},
                                 {OperationKind::conflict, "conflict"}},
                                parse_operation_kind);
    expect_texts<ErrorKind>({{ErrorKind::file_not_found, "FileNotFoundError"},
                             {ErrorKind::permission, "PermissionError"},
                             {ErrorKind::file_exists, "FileExistsError"},
                             {ErrorKind::is_a_directory, "IsADirectoryError"},
                             {ErrorKind::not_a_directory, "NotADirectoryError"},
                             {ErrorKind::os, "OSError"}},
                            parse_error_kind);
}

// Two different codes share the permission kind, and a code without a kind of its own, such as a
// full disk, falls to ErrorKind::os.
TEST(EngineValues, FileErrorKeepsItsSystemErrorAndTakesItsKindFromIt) {
    const struct {
        std::errc code;
        ErrorKind kind;
    } cases[] = {
        {std::errc::no_such_file_or_directory, ErrorKind::file_not_found},
        {std::errc::permission_denied, ErrorKind::permission},
        {std::errc::operation_not_permitted, ErrorKind::permission},
        {std::errc::file_exists, ErrorKind::file_exists},
        {std::errc::is_a_directory, ErrorKind::is_a_directory},
        {std::errc::not_a_directory, ErrorKind::not_a_directory},
        {std::errc::no_space_on_device, ErrorKind::os},
    };
    for (const auto& c : cases) {
        const std::error_code code = std::make_error_code(c.code);
        const FileError error = file_error(code, "/x/y");
        SCOPED_TRACE(code.message());
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.code(), code);
        // The expected message is built from code.message() because the system's wording differs
        // between platforms. The shape is kind, system text and quoted path, as in
        // FileNotFoundError: No such file or directory: '/x/y'.
        EXPECT_EQ(error_message(error),
                  std::string(to_text(c.kind)) + ": " + code.message() + ": '/x/y'");
    }
    // An operation that knows better keeps its own kind beside the system's code.
    const FileError denied(ErrorKind::permission, std::make_error_code(std::errc::io_error), "t");
    EXPECT_EQ(denied.kind(), ErrorKind::permission);
    // Comparing with std::errc goes through an error condition, so this asks for the same meaning
    // and not for the same category.
    EXPECT_EQ(denied.code(), std::errc::io_error);
}

// A temporary name needs a dot and then exactly sixteen lower-case hex digits: the rows with 15 or
// 17 digits, capitals or no dot before the digits are all none. The index and lock names must
// match whole, so one extra character at either end makes them a user's file.
TEST(EngineValues, EngineFilesAreExactlyTheNamesTheEngineMakes) {
    using K = EngineFile;
    const struct {
        const char* name;
        K kind;
    } cases[] = {
        {".trovalen_index.bin", K::index_cache},
        {".trovalen_index.bin.0123456789abcdef.tmp", K::cache_temporary},
        {".trovalen_run.lock", K::run_lock},
        {"report.txt.0123456789abcdef.trovalen.~part", K::copy_temporary},
        {".0123456789abcdef.trovalen.~part", K::copy_temporary},  // a name shortened to nothing
        {"2025-03-07_02-00-00.in-progress", K::snapshot_in_progress},
        {"2025-03-07_02-00-00-2.in-progress", K::snapshot_in_progress},
        // A user's own files that merely look alike.
        {"notes.~part", K::none},
        {"report.txt.trovalen.~part", K::none},
        {"report.txt.0123456789ABCDEF.trovalen.~part", K::none},
        {"report.txt.0123456789abcde.trovalen.~part", K::none},
        {"report.txt0123456789abcdef.trovalen.~part", K::none},
        {"report.txt.0123456789abcdef.trovalen.~part.bak", K::none},
        {"x.trovalen_index.bin.bak", K::none},
        {"x.trovalen_index.bin", K::none},
        {".trovalen_index.bin.bak", K::none},
        {".trovalen_index.bin.tmp", K::none},
        {".trovalen_index.bin.0123456789abcdef.tmp.old", K::none},
        {".trovalen_index.bin.00123456789abcdef.tmp", K::none},
        {".trovalen_index.binx0123456789abcdef.tmp", K::none},
        {".trovalen_run.lock.bak", K::none},
        {".Trovalen_index.bin", K::none},
        {"backup_config.json.0123456789abcdef.tmp", K::none},
        {"holiday.in-progress", K::none},
        {"2025-03-07_02-00.in-progress", K::none},
        {"2025-03-07_02-00-00-.in-progress", K::none},
        {"2025-03-07_02-00-00x.in-progress", K::none},
        {"2025-03-07_02-00-00", K::none},
        {"", K::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine_file_kind(c.name), c.kind) << c.name;
        // Files of the engine's are left out of walks and never synced; leftovers are what a
        // later run removes. A snapshot in progress is a folder, and neither.
        const bool file = c.kind != K::none && c.kind != K::snapshot_in_progress;
        EXPECT_EQ(is_engine_file_name(c.name), file) << c.name;
        // Leftovers are the narrower group: the index cache and the run lock are engine files, yet
        // must not count as leftovers.
        EXPECT_EQ(is_engine_leftover(c.name),
                  c.kind == K::copy_temporary || c.kind == K::cache_temporary)
            << c.name;
        // Sync has its own entry point for this question and must agree with is_engine_file_name
        // on every row.
        EXPECT_EQ(sync::own_file(c.name), file) << c.name;
    }
}

}  // namespace
}  // namespace trovalen
