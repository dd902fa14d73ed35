# en_US.UTF-8 built into the build tree, for comparisons with glibc's
# grouped output (%'d groups only under a locale whose LC_NUMERIC groups).
# Sets GROUPING_LOCALE_DIR and the target grouping_locale when localedef and
# the locale sources are there; scripts/setup.sh installs both.
if(NOT LOCALEDEF OR NOT EXISTS /usr/share/i18n/locales/en_US)
  message(WARNING "localedef or the en_US locale source is missing: the grouped decimal tests will fail")
  return()
endif()
set(GROUPING_LOCALE_DIR ${CMAKE_BINARY_DIR}/locale)
set(grouping_locale_out ${GROUPING_LOCALE_DIR}/en_US.UTF-8/LC_NUMERIC)
# localedef exits non-zero on mere warnings; the file decides.
add_custom_command(
  OUTPUT ${grouping_locale_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${GROUPING_LOCALE_DIR}
  COMMAND sh -c "'${LOCALEDEF}' -i en_US -f UTF-8 '${GROUPING_LOCALE_DIR}/en_US.UTF-8' >/dev/null 2>&1; test -f '${grouping_locale_out}'"
  COMMENT "Building the en_US.UTF-8 locale for the grouped decimal tests"
  VERBATIM)
add_custom_target(grouping_locale DEPENDS ${grouping_locale_out})
