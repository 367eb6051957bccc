# Writes kiv's manual page with help2man; run at build time as a script (cmake -P) with
#   KIV       the program built
#   HELP2MAN  the help2man program
#   VERSION   the version for the page's header
#   README    README.md, whose "Exit status" table and "Environment" text become sections
#   INCLUDE   the help2man include file to write
#   OUTPUT    the page to write
# DESCRIPTION and OPTIONS are help2man's reading of `kiv --help`; the COMMANDS section holds the
# `--help` of every command that `kiv --help` lists, so a new command appears without a change
# here. Text is walked line by line by hand: CMake lists would break lines that hold ";" or an
# unbalanced "[".

# roff for one line of plain text: backslashes kept, no line read as a request.
function(kiv_roff_text text out)
  string(REPLACE "\\" "\\e" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# roff for a command-line word (a flag, a command): hyphens stay hyphens when copied.
function(kiv_roff_word text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# roff for one line of Markdown prose: `code` in bold, *words* in italics.
function(kiv_roff_markdown text out)
  set(result "")
  while(text MATCHES "^([^`]*)`([^`]*)`(.*)$")
    set(rest "${CMAKE_MATCH_3}")
    set(code "${CMAKE_MATCH_2}")
    kiv_roff_text("${CMAKE_MATCH_1}" before)
    kiv_roff_word("${code}" code)
    string(APPEND result "${before}\\fB${code}\\fR")
    set(text "${rest}")
  endwhile()
  kiv_roff_text("${text}" text)
  string(APPEND result "${text}")
  string(REGEX REPLACE "\\*([^*]+)\\*" "\\\\fI\\1\\\\fR" result "${result}")
  if(result MATCHES "^[.']")
    set(result "\\&${result}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The first line of `text` in `line`, the rest (after its line feed) in `rest`.
macro(kiv_next_line text line rest)
  string(FIND "${${text}}" "\n" kiv_at)
  if(kiv_at EQUAL -1)
    set(${line} "${${text}}")
    set(${rest} "")
  else()
    string(SUBSTRING "${${text}}" 0 ${kiv_at} ${line})
    math(EXPR kiv_at "${kiv_at} + 1")
    string(SUBSTRING "${${text}}" ${kiv_at} -1 ${rest})
  endif()
endmacro()

function(kiv_help out)
  execute_process(COMMAND "${KIV}" ${ARGN} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${KIV} ${ARGN} --help failed with ${status}")
  endif()
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

# One command's --help as a subsection: its summary, usage, and each entry as a tagged paragraph.
# Entries are "  TERM  DESCRIPTION"; a longer description goes on in lines indented further.
function(kiv_command_section command out)
  kiv_help(help ${command})
  kiv_roff_word("kiv ${command}" title)
  set(roff ".SS \"${title}\"\n")
  set(in_entry FALSE)
  while(NOT help STREQUAL "")
    kiv_next_line(help line help)
    if(line MATCHES "^ *$")
      set(in_entry FALSE)
    elseif(line MATCHES "^Usage: (.*)$")
      kiv_roff_text("${CMAKE_MATCH_1}" usage)
      string(APPEND roff ".PP\nUsage: \\fB${usage}\\fR\n")
    elseif(line MATCHES "^  ([^ ]+( [^ ]+)*)(  +([^ ].*))?$")
      set(term "${CMAKE_MATCH_1}")
      set(description "${CMAKE_MATCH_4}")
      # The name in bold, its value and markers (TEXT, REQUIRED, ...) in italics.
      if(term MATCHES "^([^ ]+) (.*)$")
        kiv_roff_word("${CMAKE_MATCH_1}" name)
        kiv_roff_text("${CMAKE_MATCH_2}" value)
        set(term "\\fB${name}\\fR \\fI${value}\\fR")
      else()
        kiv_roff_word("${term}" name)
        set(term "\\fB${name}\\fR")
      endif()
      kiv_roff_text("${description}" description)
      string(APPEND roff ".TP\n${term}\n")
      if(NOT description STREQUAL "")
        string(APPEND roff "${description}\n")
      endif()
      set(in_entry TRUE)
    elseif(in_entry AND line MATCHES "^   +([^ ].*)$")
      kiv_roff_text("${CMAKE_MATCH_1}" more)
      string(APPEND roff "${more}\n")
    else()
      set(in_entry FALSE)
      string(STRIP "${line}" line)
      kiv_roff_text("${line}" line)
      string(APPEND roff ".PP\n${line}\n")
    endif()
  endwhile()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

# The commands `kiv --help` lists: the entries of its "Subcommands:" block.
kiv_help(help)
set(commands_roff "")
set(in_commands FALSE)
while(NOT help STREQUAL "")
  kiv_next_line(help line help)
  if(line MATCHES "^Subcommands:$")
    set(in_commands TRUE)
  elseif(in_commands AND line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
    kiv_command_section("${CMAKE_MATCH_1}" section)
    string(APPEND commands_roff "${section}")
  elseif(NOT line MATCHES "^   ")
    set(in_commands FALSE)
  endif()
endwhile()
if(commands_roff STREQUAL "")
  message(FATAL_ERROR "`${KIV} --help` lists no commands")
endif()

# The README's "### Exit status" table (| status | when |) and "### Environment" paragraphs.
file(READ "${README}" readme)
set(exit_roff "")
set(environment_roff "")
set(part "")
while(NOT readme STREQUAL "")
  kiv_next_line(readme line readme)
  if(line MATCHES "^#")
    set(part "")
    if(line STREQUAL "### Exit status")
      set(part exit)
    elseif(line STREQUAL "### Environment")
      set(part environment)
    endif()
  elseif(part STREQUAL "exit" AND line MATCHES "^\\| *([0-9]+) *\\| *(.*[^ ]) *\\|$")
    set(status "${CMAKE_MATCH_1}")
    kiv_roff_markdown("${CMAKE_MATCH_2}" when)
    string(APPEND exit_roff ".TP\n.B ${status}\n${when}\n")
  elseif(part STREQUAL "environment")
    if(line MATCHES "^ *$")
      if(NOT environment_roff STREQUAL "" AND NOT environment_roff MATCHES "\\.PP\n$")
        string(APPEND environment_roff ".PP\n")
      endif()
    else()
      kiv_roff_markdown("${line}" text)
      string(APPEND environment_roff "${text}\n")
    endif()
  endif()
endwhile()
string(REGEX REPLACE "\\.PP\n$" "" environment_roff "${environment_roff}")
if(exit_roff STREQUAL "" OR environment_roff STREQUAL "")
  message(FATAL_ERROR "${README}: no \"### Exit status\" table or \"### Environment\" text")
endif()

file(WRITE "${INCLUDE}"
     "[COMMANDS]\n${commands_roff}[EXIT STATUS]\n${exit_roff}[ENVIRONMENT]\n${environment_roff}")

# --version-string: the page names the version alone, not the SQLite of the machine it was made
# on. --no-info: there is no Texinfo manual to point to.
# The page's NAME line: the first line of `kiv --help` without its "kiv: ".
kiv_help(summary)
string(REGEX MATCH "^[^\n]*" summary "${summary}")
string(REGEX REPLACE "^kiv: " "" summary "${summary}")
execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1 --version-string=${VERSION} "--name=${summary}"
          "--include=${INCLUDE}" "--output=${OUTPUT}" "${KIV}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed with ${status}")
endif()
