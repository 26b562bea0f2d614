# Checks of the packaging files that need no installed package; the package
# itself is checked by scripts/check-package.sh (run by CI).
set(checks ${CMAKE_CURRENT_SOURCE_DIR}/tests)

# The version first; then the signatures in use (the built-in set here).
add_test(NAME packaging_cli_version
  COMMAND ${CMAKE_COMMAND} -E env VESTREL_STATE_DIR=${PROJECT_BINARY_DIR}/test-no-state
          VESTREL_SIGNATURES_DIR=${PROJECT_BINARY_DIR}/test-no-signatures.d $<TARGET_FILE:vestrel-cli> --version)
set_tests_properties(packaging_cli_version PROPERTIES
  PASS_REGULAR_EXPRESSION "^vestrel-cli ${PROJECT_VERSION}\ndatabase: [^\n]*, [0-9]+ signatures\nsignatures in use: [0-9]+, sha256 [0-9a-f]+\n$")
if(VESTREL_BUILD_APP)
  # Answered without a display.
  add_test(NAME packaging_window_version
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
            $<TARGET_FILE:vestrel> --version)
  set_tests_properties(packaging_window_version PROPERTIES
    PASS_REGULAR_EXPRESSION "^vestrel ${PROJECT_VERSION}\n$")
endif()

add_test(NAME packaging_versions_agree
  COMMAND ${checks}/check-versions.sh ${PROJECT_VERSION} ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog
          ${CMAKE_CURRENT_SOURCE_DIR}/org.example.vestrel.metainfo.xml)

add_test(NAME packaging_options_documented
  COMMAND ${checks}/check-options-documented.sh $<TARGET_FILE:vestrel-cli>
          ${PROJECT_SOURCE_DIR}/docs/vestrel-cli.1.scd ${CMAKE_CURRENT_SOURCE_DIR}/bash-completion/vestrel-cli)

add_test(NAME packaging_scheduled_scan
  COMMAND ${checks}/check-scheduled-scan.sh ${CMAKE_CURRENT_SOURCE_DIR}/vestrel-scheduled-scan
          $<TARGET_FILE:vestrel-cli> ${PROJECT_SOURCE_DIR}/tests/fixtures)

foreach(page IN LISTS man_pages)
  get_filename_component(name ${page} NAME)
  add_test(NAME packaging_man_${name} COMMAND ${checks}/check-man-page.sh ${page})
endforeach()

find_program(VESTREL_DESKTOP_FILE_VALIDATE desktop-file-validate)
find_program(VESTREL_APPSTREAMCLI appstreamcli)
if(VESTREL_BUILD_APP AND VESTREL_DESKTOP_FILE_VALIDATE AND VESTREL_APPSTREAMCLI)
  # Both print findings but may exit 0 on some; any output is a failure.
  add_test(NAME packaging_desktop_entry
    COMMAND sh -c "out=$(\"$0\" \"$1\" 2>&1); [ -z \"$out\" ] || { echo \"$out\"; exit 1; }"
            ${VESTREL_DESKTOP_FILE_VALIDATE} ${CMAKE_CURRENT_SOURCE_DIR}/vestrel.desktop)
  add_test(NAME packaging_metainfo
    COMMAND ${VESTREL_APPSTREAMCLI} validate --no-net --pedantic
            ${CMAKE_CURRENT_SOURCE_DIR}/org.example.vestrel.metainfo.xml)
elseif(VESTREL_BUILD_APP)
  message(WARNING "desktop-file-validate or appstreamcli not found: the desktop files are not checked "
                  "(scripts/install-deps.sh installs desktop-file-utils and appstream)")
endif()
