# Labels of the tests that the default ./test.sh leaves out and ./test.sh --full runs:
# "full" and the reason, so that `ctest -L full` lists them and the label says why.
set(QUENMAR_FULL_REASONS fullmem hugepages minutes)

# quenmar_full_labels(<labels variable> <reason>): appends "full" and <reason>.
function(quenmar_full_labels labels_var reason)
  if(NOT reason IN_LIST QUENMAR_FULL_REASONS)
    message(FATAL_ERROR "unknown reason for a --full test: ${reason} (one of ${QUENMAR_FULL_REASONS})")
  endif()
  set(labels ${${labels_var}} full ${reason})
  list(REMOVE_DUPLICATES labels)
  set(${labels_var} ${labels} PARENT_SCOPE)
endfunction()
