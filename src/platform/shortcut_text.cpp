// The texts handed to the system to make a shortcut. Built the same way on every system, with no
// system headers, so that the tests of every system can read them.
//
// Both texts carry names and paths that the user chose. Each value is quoted by the rules of the
// language that reads it, so that no name can end its value early and add a statement, a key or
// an argument of its own.
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace trovalen::platform {

namespace {

// Every character PowerShell takes for a single quotation mark: the apostrophe and the
// typographic single quotes U+2018, U+2019, U+201A, U+201B (E2 80 98..9B in UTF-8).
std::size_t powershell_quote_length(std::string_view text, std::size_t pos) {
    if (text[pos] == '\'') {
        return 1;
    }
    if (pos + 2 < text.size() && static_cast<unsigned char>(text[pos]) == 0xE2 &&
        static_cast<unsigned char>(text[pos + 1]) == 0x80) {
        const auto third = static_cast<unsigned char>(text[pos + 2]);
        if (third >= 0x98 && third <= 0x9B) {
            return 3;
        }
    }
    return 0;
}

// A single-quoted literal: PowerShell expands nothing inside it, and a quote character written
// twice stands for itself.
std::string powershell_literal(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('\'');
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t quote = powershell_quote_length(value, i);
        if (quote == 0) {
            out.push_back(value[i]);
            ++i;
            continue;
        }
        out.append(value.substr(i, quote));
        out.append(value.substr(i, quote));
        i += quote;
    }
    out.push_back('\'');
    return out;
}

// A value of type string in a desktop entry. Line breaks and tabs are escaped so that no value
// can start a key of its own; other control characters are not allowed in such a value and are
// left out. A blank at either end could be taken for padding and is escaped.
std::string desktop_string(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            case ' ':
                if (out.empty()) {
                    out += "\\s";
                } else {
                    out.push_back(c);
                }
                break;
            default:
                if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7F) {
                    break;
                }
                out.push_back(c);
        }
    }
    if (!out.empty() && out.back() == ' ') {
        out.back() = '\\';
        out.push_back('s');  // a trailing blank could be trimmed as padding as well
    }
    return out;
}

bool is_exec_reserved(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '"':
        case '\'':
        case '\\':
        case '>':
        case '<':
        case '~':
        case '|':
        case '&':
        case ';':
        case '$':
        case '*':
        case '?':
        case '#':
        case '(':
        case ')':
        case '`':
            return true;
        default:
            return false;
    }
}

// One argument of Exec=, before the string escaping of the whole value: quoted when it holds a
// reserved character (or is empty), with " ` $ \ escaped inside the quotes; % is doubled
// everywhere, since a lone % would start a field code.
void append_exec_argument(std::string& out, std::string_view arg) {
    bool quote = arg.empty();
    for (const char c : arg) {
        if (is_exec_reserved(c)) {
            quote = true;
            break;
        }
    }
    if (quote) {
        out.push_back('"');
    }
    for (const char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    if (quote) {
        out.push_back('"');
    }
}

}  // namespace

std::string powershell_shortcut_script(const Shortcut& shortcut) {
    std::string arguments;
    for (std::size_t i = 0; i < shortcut.arguments.size(); ++i) {
        if (i > 0) {
            arguments.push_back(' ');
        }
        arguments += shortcut.arguments[i];
    }
    std::string script = "$shell = New-Object -ComObject WScript.Shell; ";
    script += "$shortcut = $shell.CreateShortcut(" + powershell_literal(shortcut.path) + "); ";
    script += "$shortcut.TargetPath = " + powershell_literal(shortcut.target) + "; ";
    script += "$shortcut.Arguments = " + powershell_literal(arguments) + "; ";
    script += "$shortcut.WorkingDirectory = " + powershell_literal(shortcut.working_dir) + "; ";
    script += "$shortcut.IconLocation = " + powershell_literal(shortcut.icon) + "; ";
    script += "$shortcut.Description = " + powershell_literal(shortcut.comment) + "; ";
    script += "$shortcut.Save()";
    return script;
}

std::string desktop_entry_text(const Shortcut& shortcut) {
    std::string exec;
    append_exec_argument(exec, shortcut.target);
    for (const std::string& arg : shortcut.arguments) {
        exec.push_back(' ');
        append_exec_argument(exec, arg);
    }

    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=" + desktop_string(shortcut.name) + "\n";
    if (!shortcut.comment.empty()) {
        text += "Comment=" + desktop_string(shortcut.comment) + "\n";
    }
    text += "Exec=" + desktop_string(exec) + "\n";
    if (!shortcut.working_dir.empty()) {
        text += "Path=" + desktop_string(shortcut.working_dir) + "\n";
    }
    if (!shortcut.icon.empty()) {
        text += "Icon=" + desktop_string(shortcut.icon) + "\n";
    }
    text += "Terminal=false\n";
    text += "Categories=Utility;\n";
    return text;
}

}  // namespace trovalen::platform
