# Warnings for the project's own targets; errors when QUORVEL_WARNINGS_AS_ERRORS is on.
function(quorvel_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                                           $<$<BOOL:${QUORVEL_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()
