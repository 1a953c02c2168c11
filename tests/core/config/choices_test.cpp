// The enumerated values of a set's fields and their stored texts.
#include "core/config/choices.h"

#include <gtest/gtest.h>

#include <string>

namespace trovalen {
namespace {

// Sends each value of E to its text and back, both through parse_choice and through Choice, which
// also has to give back the same text.
template <class E>
void expect_every_value_round_trips() {
    for (const E value : all_choices<E>()) {
        const std::string text(to_text(value));
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_choice<E>(text), value);
        const Choice<E> stored = Choice<E>::from_text(text);
        EXPECT_EQ(stored, value);
        EXPECT_EQ(stored.text(), text);
    }
}

TEST(Choices, EveryValueReadsBackFromItsText) {
    expect_every_value_round_trips<BackupMode>();
    expect_every_value_round_trips<ScheduleType>();
    expect_every_value_round_trips<IntervalUnit>();
    expect_every_value_round_trips<SnapshotMode>();
    // The empty text is a real value here, whereas for BackupMode in the next test it is an
    // unknown one.
    EXPECT_EQ(to_text(SnapshotMode::none), "");
}

TEST(Choices, UnknownTextsAreKeptAsTheyStand) {
    // Matching is exact: a capital letter or a blank at either end already makes the text unknown.
    for (const char* text : {"mirror", "Full", " full", "full ", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_choice<BackupMode>(text), std::nullopt);
        const Choice<BackupMode> stored = Choice<BackupMode>::from_text(text);
        EXPECT_FALSE(stored.known());
        EXPECT_EQ(stored.text(), text);
        EXPECT_FALSE(stored == BackupMode::full);
        // An unknown mode still runs, as incremental, while the stored text stays unchanged.
        EXPECT_EQ(run_mode(stored), BackupMode::incremental);
    }
    // Two unknown texts are the same value only when they are the same text.
    EXPECT_EQ(Choice<ScheduleType>::from_text("yearly"), Choice<ScheduleType>::from_text("yearly"));
    // Differing only in case is enough to make two unknown texts unequal.
    EXPECT_NE(Choice<ScheduleType>::from_text("yearly"), Choice<ScheduleType>::from_text("Yearly"));
    EXPECT_EQ(run_mode(BackupMode::sync), BackupMode::sync);
    EXPECT_EQ(run_mode(BackupMode::full), BackupMode::full);
}

}  // namespace
}  // namespace trovalen
