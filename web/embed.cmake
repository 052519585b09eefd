# Writes OUT, a C++ file with one string constant per page in PAGES:
# control.html becomes web::kControlHtml.
set(content "// Generated from the files in web/; do not edit.\n#include \"web/pages.h\"\n\nnamespace web {\n")
foreach(page ${PAGES})
  file(READ ${SRC_DIR}/${page} text)
  string(REGEX REPLACE "\\.html$" "" base ${page})
  string(SUBSTRING ${base} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${base} 1 -1 rest)
  string(APPEND content "extern const char* const k${first}${rest}Html = R\"MORVAPAGE(${text})MORVAPAGE\";\n")
endforeach()
string(APPEND content "}  // namespace web\n")
file(WRITE ${OUT} "${content}")
