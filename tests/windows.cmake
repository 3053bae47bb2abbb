# Windows only: the windows as Windows sees them, drawn by Wine on the test X server.
trivalon_test(tst_windowsforms X11 LIBS installer editor credits)
# The programs' design headers share file names (form1design.h, form2design.h): named by folder.
target_include_directories(tst_windowsforms PRIVATE ${PROJECT_SOURCE_DIR})
# Author's credits are read back by OCR: tesseract, a Linux program, started from Wine by ocr.sh.
target_compile_definitions(tst_windowsforms PRIVATE SAMPLE_DIR="${sample_dir}" AUTHOR_EXE="Z:$<TARGET_FILE:Author>"
                           OCR_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/ocr.sh")
target_link_libraries(tst_windowsforms PRIVATE user32 gdi32 advapi32)
add_dependencies(tst_windowsforms Author)

# The entry files under the two ANSI code pages that matter: Western (1252, as Wine starts with an
# English or C locale) and Russian (1251).
set_tests_properties(tst_entryfile PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=en_US.UTF-8;TRIVALON_EXPECT_ACP=1252")
add_test(NAME tst_entryfile_cp1251 COMMAND tst_entryfile)
set_tests_properties(tst_entryfile_cp1251 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=ru_RU.UTF-8;TRIVALON_EXPECT_ACP=1251")
add_test(NAME tst_editorform_cp1251 COMMAND tst_editorform)
set_tests_properties(tst_editorform_cp1251 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=ru_RU.UTF-8")

# The Windows file code of the installer and the editor on a Windows file system.
trivalon_test(tst_copyengine_win LIBS installer editor)
# Two names alike but for case, made on the Unix side beforehand: Windows programs cannot make them.
set(case_source ${CMAKE_CURRENT_BINARY_DIR}/names-alike-but-case)
add_test(NAME tst_copyengine_win_casenames
         COMMAND sh -c "rm -rf '${case_source}' && mkdir -p '${case_source}' && printf one >'${case_source}/readme.txt' && printf two >'${case_source}/README.txt'")
set_tests_properties(tst_copyengine_win_casenames PROPERTIES FIXTURES_SETUP casenames)
# An earlier copy with a folder where this user may not create files: read-only for others than
# root; as root, a read-only view of it mounted in the test session's own mount namespace (never
# in the machine's: without that namespace the test skips itself).
set(denied ${CMAKE_CURRENT_BINARY_DIR}/denied-folder/Trivalon/data)
add_test(NAME tst_copyengine_win_denied
         COMMAND sh -c "umount '${denied}' 2>/dev/null; chmod -R u+w '${denied}' 2>/dev/null; rm -rf '${denied}' && mkdir -p '${denied}' && printf old >'${denied}/old.dat' && if [ $(id -u) != 0 ]; then chmod a-w '${denied}'; elif [ -n \"$TRIVALON_WINE_NAMESPACE\" ]; then mount --bind '${denied}' '${denied}' && mount -o remount,bind,ro '${denied}'; fi")
add_test(NAME tst_copyengine_win_denied_end
         COMMAND sh -c "umount '${denied}' 2>/dev/null; chmod -R u+w '${denied}'; rm -rf '${CMAKE_CURRENT_BINARY_DIR}/denied-folder'")
set_tests_properties(tst_copyengine_win_denied PROPERTIES FIXTURES_SETUP denied)
set_tests_properties(tst_copyengine_win_denied_end PROPERTIES FIXTURES_CLEANUP denied)
set_tests_properties(tst_copyengine_win PROPERTIES FIXTURES_REQUIRED "casenames;denied"
                     ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TRIVALON_CASE_SOURCE=Z:${case_source};TRIVALON_DENIED_FOLDER=Z:${CMAKE_CURRENT_BINARY_DIR}/denied-folder")

# How the credits' texts fit their boxes is measured with the fonts Windows draws with: on the
# windows platform, not the offscreen one.
set_tests_properties(tst_form2 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=windows" RUN_SERIAL ON)

# The forms layer in folders deeper than 260 characters, with Windows' rule for plain paths put
# back in the test program's own imports.
trivalon_test(tst_longpaths_win LIBS forms)

# Wine's heap checks, which every Windows test runs under, tell memory used after it was freed:
# a program with that fault, which ends as if nothing had happened, fails under scripts/wine-run.
add_executable(heapfault_win heapfault_win.cpp)
add_test(NAME tst_wineheapchecks COMMAND heapfault_win)
set_tests_properties(tst_wineheapchecks PROPERTIES PASS_REGULAR_EXPRESSION "Wine's heap checks found a fault in heapfault_win")
