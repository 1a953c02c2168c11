// The values a set's fields choose from, and their texts in the configuration file.
//
// Code compares values; text appears only where the file, the log or a message needs it. A
// stored text this version does not know is kept as it stands (Choice), so that saving writes
// it back unchanged, and each reader decides what such a value means where it reads it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trovalen {

enum class BackupMode { full, incremental, sync };
enum class ScheduleType { daily, weekly, monthly, interval };
enum class IntervalUnit { minutes, hours, days };
// Whether a one-way run writes a time-stamped copy: no ("" in the file), only the snapshot, the
// normal copy and a snapshot, or versions: each run a complete tree of its own in which files
// unchanged since the version before are hard links to that version's files.
enum class SnapshotMode { none, timestamp_only, standard_and_timestamp, versions };
// Which complete versions a set keeps after each run: all of them; a thinning by age (every
// version of the last day, then one a day, a week, a month); or the newest N.
enum class VersionsKeep { all, smart, last };
// How a set's last run ended: all done, done with per-file errors, or failed (it stopped, or
// nothing was copied and every file failed).
enum class RunVerdict { completed, with_errors, failed };

// The stored text of each value, in the order of the enumeration.
template <class E>
struct ChoiceTexts;
template <>
struct ChoiceTexts<BackupMode> {
    static constexpr std::array<std::string_view, 3> TEXTS = {"full", "incremental", "sync"};
};
template <>
struct ChoiceTexts<ScheduleType> {
    static constexpr std::array<std::string_view, 4> TEXTS = {"daily", "weekly", "monthly",
                                                              "interval"};
};
template <>
struct ChoiceTexts<IntervalUnit> {
    static constexpr std::array<std::string_view, 3> TEXTS = {"minutes", "hours", "days"};
};
template <>
struct ChoiceTexts<SnapshotMode> {
    static constexpr std::array<std::string_view, 4> TEXTS = {"", "timestamp_only",
                                                              "standard_and_timestamp", "versions"};
};
template <>
struct ChoiceTexts<VersionsKeep> {
    static constexpr std::array<std::string_view, 3> TEXTS = {"all", "smart", "last"};
};

template <>
struct ChoiceTexts<RunVerdict> {
    static constexpr std::array<std::string_view, 3> TEXTS = {"completed", "with_errors", "failed"};
};

template <class E>
constexpr std::string_view to_text(E value) {
    return ChoiceTexts<E>::TEXTS[static_cast<std::size_t>(value)];
}

// The value whose stored text is exactly `text` (letter case counts), or none.
template <class E>
constexpr std::optional<E> parse_choice(std::string_view text) {
    for (std::size_t i = 0; i < ChoiceTexts<E>::TEXTS.size(); ++i) {
        if (ChoiceTexts<E>::TEXTS[i] == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// Every value, in the order of the enumeration: the order the editors offer them in.
template <class E>
constexpr auto all_choices() {
    std::array<E, ChoiceTexts<E>::TEXTS.size()> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<E>(i);
    }
    return values;
}

// A field's value as stored: one this version knows, or the text of one it does not.
template <class E>
class Choice {
public:
    constexpr Choice(E value) : _value(value) {}  // NOLINT(google-explicit-constructor)

    // The value of a stored text; a text that names none is kept as it stands.
    static Choice from_text(std::string text) {
        if (const auto value = parse_choice<E>(text)) {
            return Choice(*value);
        }
        Choice unknown(E{});
        unknown._value.reset();
        unknown._unknown_text = std::move(text);
        return unknown;
    }

    // None for a text this version does not know.
    constexpr std::optional<E> known() const { return _value; }
    constexpr E value_or(E fallback) const { return _value.value_or(fallback); }
    // The text to store: the value's, or the unknown text as it was read.
    std::string text() const { return _value ? std::string(to_text(*_value)) : _unknown_text; }

    constexpr bool operator==(E value) const { return _value == value; }
    bool operator==(const Choice&) const = default;

private:
    std::optional<E> _value;
    std::string _unknown_text;
};

// The mode a set runs in: a stored mode this version does not know runs as incremental, the
// mode a new set starts with.
constexpr BackupMode run_mode(const Choice<BackupMode>& stored) {
    return stored.value_or(BackupMode::incremental);
}

}  // namespace trovalen
