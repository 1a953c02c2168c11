// The command line as a table: forms of --run-set, prefixes, repeats, stray arguments, errors.
#include <QProcess>
#include <QTest>

#include "core/shortcut/shortcut.h"
#include "ui/shell/command_line.h"
#include "ui/shell/single_instance.h"

using namespace trovalen::ui;

// Feeds argument lists to parse_command_line and compares the options or the usage error that come
// back, with no state shared between the tests. Accepted forms and errors stand in tables, so a
// new form is usually one more row. Two tests go beyond the parser: one takes the arguments
// build_set_shortcut makes and parses them back, the other passes the quit request through
// SingleInstance's encode and decode. The last test starts the real program to see a usage error
// come out as an exit status.
class CommandLineTest : public QObject {
    Q_OBJECT
private slots:
    void parses_the_table() {
        struct Row {
            std::vector<std::string> args;
            // nullopt means the option was not given, "" that it was given empty; the comparison
            // tells the two apart.
            std::optional<std::string> run_set;
            bool minimized;
        };
        // The last of several --run-set values wins, and unknown arguments are passed over without
        // an error. A separate value may start with one dash ("-5"), but one with two dashes needs
        // the "=" form.
        const std::vector<Row> rows{
            {{}, std::nullopt, false},
            {{"--run-set", "abc"}, "abc", false},
            {{"--run-set=abc"}, "abc", false},
            {{"--run-set=a=b"}, "a=b", false},
            {{"--run", "abc"}, "abc", false},
            {{"--r=abc"}, "abc", false},
            {{"--minimized"}, std::nullopt, true},
            {{"--min"}, std::nullopt, true},
            {{"--m"}, std::nullopt, true},
            {{"--minimized", "--run-set", "x"}, "x", true},
            {{"--run-set", "x", "--minimized"}, "x", true},
            {{"--run-set", "first", "--run-set", "second"}, "second", false},
            {{"--run-set=first", "--run", "second"}, "second", false},
            {{"--run-set", ""}, "", false},
            {{"--run-set="}, "", false},
            {{"--foo", "bar", "-x", "plain"}, std::nullopt, false},
            {{"--run-sets", "x"}, std::nullopt, false},  // not a prefix of an option
            {{"--", "--minimized"}, std::nullopt, false},
            {{"-platform", "offscreen", "--min"}, std::nullopt, true},
            {{"--run-set", "-5"}, "-5", false},
            {{"--run-set=-x"}, "-x", false},
            {{"--run-set=--minimized"}, "--minimized", false},
        };
        for (const Row& row : rows) {
            const CommandLineResult result = parse_command_line(row.args);
            // The description may be evaluated even when the check passes, so the empty optional
            // must not be dereferenced there.
            QVERIFY2(!result.usage_error, result.usage_error ? result.usage_error->c_str() : "");
            QCOMPARE(result.options.run_set_id, row.run_set);
            QCOMPARE(result.options.minimized, row.minimized);
        }
    }

    void a_launchers_arguments_name_its_set_whatever_the_id() {
        trovalen::ShortcutOptions options;
        options.executable = "/opt/trovalen/trovalen";
        options.desktop = "/nowhere";
        // Ids that look like options: "--run-set" followed by "--minimized" as two arguments is a
        // usage error, so the launcher has to pass such an id in a form that still parses.
        for (const std::string id : {"0f8e4c2a-1b2c", "-x", "--minimized", "--run-set", "-"}) {
            const auto arguments = trovalen::build_set_shortcut("Set", id, options).arguments;
            const CommandLineResult result = parse_command_line(arguments);
            QVERIFY2(!result.usage_error, id.c_str());
            QCOMPARE(result.options.run_set_id, std::optional<std::string>(id));
            QVERIFY(!result.options.minimized);
        }
    }

    void an_empty_run_set_counts_as_absent() {
        // The parser keeps the empty value in run_set_id, so has_run_set() must look at the text
        // as well.
        QVERIFY(!parse_command_line({"--run-set", ""}).options.has_run_set());
        QVERIFY(parse_command_line({"--run-set", "id"}).options.has_run_set());
    }

    // The installer's request to close the program: an option like the others, and the one
    // message a running program takes for it.
    void quit_is_an_option_and_a_message() {
        QVERIFY(parse_command_line({"--quit"}).options.quit);
        QVERIFY(parse_command_line({"--qu"}).options.quit);
        QVERIFY(!parse_command_line({"--minimized"}).options.quit);
        QVERIFY(parse_command_line({"--quit=now"}).usage_error.has_value());
        CommandLine quit;
        quit.quit = true;
        quit.minimized = true;
        // Quit outranks minimized: with both set, only the quit message is sent.
        QCOMPARE(trovalen::ui::SingleInstance::encode(quit), QByteArray("quit\n"));
        QVERIFY(trovalen::ui::SingleInstance::decode("quit\n").quit);
        QVERIFY(!trovalen::ui::SingleInstance::decode("minimized\n").quit);
        QVERIFY(!trovalen::ui::SingleInstance::decode("show\n").quit);
    }

    void usage_errors() {
        // "--ru" fails for want of a value, not as a prefix: "--r=abc" is accepted above. New
        // error rows go before the last one, which is the valid case.
        const std::vector<std::vector<std::string>> rows{
            {"--run-set"},
            {"--minimized", "--run-set"},
            {"--run-set", "--minimized"},
            {"--ru"},
            {"--"
             "minimized=yes"},
            {"--"},  // "--" alone ends the options: not an error
        };
        // Stops one short of the end, leaving the "--" row for the check after the loop.
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            const CommandLineResult result = parse_command_line(rows[i]);
            QVERIFY(result.usage_error.has_value());
            // rfind from position 0 can match only at the start, so this tests that the message
            // begins with USAGE.
            QVERIFY(result.usage_error->rfind(USAGE, 0) == 0);
        }
        QVERIFY(!parse_command_line(rows.back()).usage_error);
    }

    void the_program_reports_a_usage_error_with_status_2() {
        const QByteArray app = qgetenv("TROVALEN_APP");
        if (app.isEmpty()) {
            QSKIP("TROVALEN_APP is not set");
        }
        QProcess process;
        process.start(QString::fromLocal8Bit(app),
                      {QStringLiteral("--minimized"), QStringLiteral("--run-set")});
        // Also false when the program could not be started, so the exit code below belongs to a
        // run that ended.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.startsWith(QString::fromUtf8(USAGE)), qPrintable(err));
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }
};

// Without a GUI application object, the tests need no display.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "command_line_test.moc"
