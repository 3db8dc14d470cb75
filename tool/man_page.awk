# Turns the tool's own help into the parts of its man page that help2man
# cannot lay out from --help alone. Run with -v part=...:
#
#   part=commands  usbdaq --help-all  ->  a [COMMANDS] section: each command
#                  under its synopsis, its arguments and options as tagged
#                  paragraphs, then its notes
#   part=exit      usbdaq --help      ->  an [EXIT STATUS] section: the help's
#                  exit-status paragraph, one item per clause
#   part=help      usbdaq --help      ->  the same help without that paragraph,
#                  for help2man's OPTIONS (the page has it as a section)
#
# The exit codes and the commands are written once, in the tool; this only
# moves them to where a man page reader looks for them.

# Roff text: backslashes escaped, hyphens as hyphen-minus (an option pasted
# from the page must still be an option), no control character at the start.
function roff(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    if (s ~ /^[.']/) s = "\\&" s
    return s
}

function flush_note() {
    if (note != "") {
        if (note !~ /^Exit status:/) print ".PP\n" roff(note)
        note = ""
    }
}

# One entry of an Options: or Positionals: block: "  NAME TYPE   what it does".
function entry(line,    name, what, at) {
    sub(/^ +/, "", line)
    if (match(line, /  +/)) {
        name = substr(line, 1, RSTART - 1)
        what = substr(line, RSTART + RLENGTH)
    } else {
        name = line
        what = ""
    }
    at = index(name, " ")
    if (at > 0) print ".TP\n\\fB" roff(substr(name, 1, at - 1)) "\\fR " roff(substr(name, at + 1))
    else print ".TP\n\\fB" roff(name) "\\fR"
    if (what != "") print roff(what)
    pending = (what == "")
}

BEGIN {
    if (part == "commands") print "[COMMANDS]"
    if (part == "exit") print "[EXIT STATUS]"
    state = "none"
}

part == "commands" {
    # "usbdaq PATH" opens a command; the next lines are its description and usage.
    if ($0 ~ /^usbdaq [a-z]/ && state != "description") {
        flush_note()
        state = "description"
        next
    }
    if (state == "description") { description = $0; state = "usage"; next }
    if (state == "usage") {
        usage = $0
        sub(/^Usage: /, "", usage)
        print ".SS \"" roff(usage) "\""
        print roff(description) "."
        state = "body"
        next
    }
    if ($0 ~ /^(Options|Positionals):$/) { flush_note(); state = "entries"; next }
    if (state == "entries" && $0 ~ /^  /) {
        if (pending && $0 ~ /^     /) { sub(/^ +/, ""); print roff($0); pending = 0; next }
        if ($0 ~ /^  -h,--help /) next  # every command has it; the OPTIONS section says it once
        entry($0)
        next
    }
    if ($0 == "") { flush_note(); if (state == "entries") state = "body"; next }
    note = note == "" ? $0 : note " " $0
    next
}

part == "exit" {
    if ($0 ~ /^Exit status:/) { state = "exit"; sub(/^Exit status: */, "") }
    if (state != "exit") next
    if ($0 == "" || $0 ~ /^Run /) { state = "none"; next }
    text = text == "" ? $0 : text " " $0
    next
}

part == "help" {
    if ($0 ~ /^Exit status:/) state = "exit"
    if (state == "exit") {
        if ($0 == "") state = "none"
        else if ($0 ~ /^Run /) { print; state = "none" }
        next
    }
    print
}

END {
    if (part == "commands") flush_note()
    if (part == "exit") {
        # "0 success, 2 bad arguments, ...; a failed call exits with ...": the
        # codes before the first semicolon one by one, the rest as it reads.
        at = index(text, ";")
        rest = at ? substr(text, at + 1) : ""
        m = split(at ? substr(text, 1, at - 1) : text, codes, /, */)
        for (i = 1; i <= m; ++i) {
            if (match(codes[i], /^[0-9]+ /))
                print ".TP\n\\fB" substr(codes[i], 1, RLENGTH - 1) "\\fR\n" roff(substr(codes[i], RLENGTH + 1))
            else
                print ".PP\n" roff(codes[i])
        }
        sub(/^ +/, "", rest)
        if (rest != "") print ".PP\n" roff(toupper(substr(rest, 1, 1)) substr(rest, 2))
    }
}
