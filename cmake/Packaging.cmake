# Installation layout and the Debian package (CPack's DEB generator).
#   cmake --workflow --preset package   -> build-package/bv5-tools-r8u8_<version>_<arch>.deb
# Paths are relative to the prefix, /usr in the package. Installing and
# packaging take the targets as they are built: build first (the workflow does).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(BV5_PACKAGE_NAME bv5-tools-r8u8)
set(BV5_APP_ID org.bv5tools.bv5_tools_r8u8)
set(BV5_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(BV5_MAINTAINER "BV5 Tools developers <bv5-tools@example.org>")

# Debian's hardening flags (those dpkg-buildflags gives), for the package.
option(BV5_HARDENING "Build with Debian's hardening flags" OFF)
if(BV5_HARDENING)
  target_compile_definitions(bv5_common_flags INTERFACE _FORTIFY_SOURCE=2)
  target_compile_options(bv5_common_flags INTERFACE
    -fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat -Werror=format-security)
  target_link_options(bv5_common_flags INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()

# The changelog's newest entry names the version the package carries.
file(STRINGS ${BV5_PACKAGING_DIR}/changelog BV5_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT BV5_CHANGELOG_TOP MATCHES "^${BV5_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog must begin with version ${PROJECT_VERSION}: ${BV5_CHANGELOG_TOP}")
endif()

# Manual pages and the changelog are shipped compressed, without time stamps.
set(BV5_COMPRESSED_DIR ${CMAKE_BINARY_DIR}/packaging)
set(BV5_COMPRESSED)
foreach(source BV5_Tools_R8U8.1 card-sim.1 changelog)
  set(out ${BV5_COMPRESSED_DIR}/${source}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BV5_COMPRESSED_DIR}
    COMMAND gzip -9 -n -c ${BV5_PACKAGING_DIR}/${source} > ${out}
    DEPENDS ${BV5_PACKAGING_DIR}/${source}
    VERBATIM)
  list(APPEND BV5_COMPRESSED ${out})
endforeach()
add_custom_target(bv5_packaging_files ALL DEPENDS ${BV5_COMPRESSED})

install(TARGETS BV5_Tools_R8U8 card-sim RUNTIME DESTINATION bin)
install(FILES ${BV5_PACKAGING_DIR}/${BV5_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${BV5_PACKAGING_DIR}/${BV5_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${BV5_PACKAGING_DIR}/${BV5_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${BV5_COMPRESSED_DIR}/BV5_Tools_R8U8.1.gz ${BV5_COMPRESSED_DIR}/card-sim.1.gz
  DESTINATION share/man/man1)
install(FILES ${BV5_PACKAGING_DIR}/copyright ${BV5_COMPRESSED_DIR}/changelog.gz
  DESTINATION share/doc/${BV5_PACKAGE_NAME})
install(FILES ${BV5_PACKAGING_DIR}/${BV5_PACKAGE_NAME}.service DESTINATION lib/systemd/system)
install(FILES ${BV5_PACKAGING_DIR}/60-${BV5_PACKAGE_NAME}-gpio.rules DESTINATION lib/udev/rules.d)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME ${BV5_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BV5_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BV5_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries come from the binaries (dpkg-shlibdeps); adduser makes the group.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# Qt's own French texts for the window's message boxes ("Oui", "Non"); the
# program runs without them, its boxes' buttons then in English.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-translations-l10n)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"digital I/O card coupled with an audio player over UDP
Every 50 ms the program reads the input port of a digital input/output
card and, when the inputs change, notifies up to eight registered peers
over UDP. Peers send text commands that switch the card's outputs and
register or remove themselves. Opt-in, input edges fire OSC messages,
HTTP requests or UDP texts, and an OSC listener switches the outputs.

Cards: Linux GPIO chips, Modbus TCP I/O modules, or a simulated card
driven with the card-sim tool. The program opens one window with French
texts, or runs headless as the systemd service bv5-tools-r8u8, which is
shipped but not enabled.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${BV5_PACKAGING_DIR}/postinst ${BV5_PACKAGING_DIR}/prerm ${BV5_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
