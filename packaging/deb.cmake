cmake_minimum_required(VERSION 3.20)
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of the Debian package, before the
# package is made: what Debian's policy asks beyond the installed files. The man page is
# compressed, and the copyright file and a changelog are added to the documentation directory.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
if(NOT IS_DIRECTORY "${doc}")
  message(FATAL_ERROR "deb.cmake: no staged documentation directory ${doc}")
endif()

configure_file("${CPACK_WEXIL_SOURCE_DIR}/packaging/copyright" "${doc}/copyright" COPYONLY)

# A native package's changelog: one entry for the packaged version. Its date follows
# SOURCE_DATE_EPOCH when that is set, so that a rebuild can give the same package.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
  " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")

foreach(f "${doc}/changelog" "${root}/share/man/man1/wexil.1")
  if(EXISTS "${f}")
    execute_process(COMMAND gzip -9nf "${f}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "deb.cmake: gzip ${f} failed")
    endif()
  endif()
endforeach()
