# zantho_warnings: the compiler warnings of every target of the project (libraries, program,
# tools, benchmark and tests link it). With ZANTHO_WERROR they are errors.
add_library(zantho_warnings INTERFACE)
target_compile_options(zantho_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wsuggest-override
  -Wcast-align -Wcast-qual -Wduplicated-cond -Wduplicated-branches -Wformat=2 -Wundef
  -Wredundant-decls -Wmissing-declarations
  # Tables of cases name the leading members of a record and leave the rest at their defaults.
  -Wno-missing-field-initializers)
if(ZANTHO_SANITIZE)
  # The sanitizers' instrumentation leads the compiler's flow analysis to see reads of
  # uninitialised members where there are none (std::function inside std::regex).
  target_compile_options(zantho_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
if(ZANTHO_WERROR)
  target_compile_options(zantho_warnings INTERFACE -Werror)
endif()
