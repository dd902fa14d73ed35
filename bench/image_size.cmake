# Prints the driver image's file size and its .text size against the flash
# budget. Invoked by the image_size target with IMAGE, SIZE_TOOL and LIMIT;
# with FAIL_OVER set (the image_within_budget test) an image over it fails.
# Without LIMIT, the sizes alone.
file(SIZE ${IMAGE} image_bytes)
execute_process(COMMAND ${SIZE_TOOL} -A ${IMAGE} OUTPUT_VARIABLE sections RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${SIZE_TOOL} could not read ${IMAGE}")
endif()
string(REGEX MATCH "\n\\.text[ \t]+([0-9]+)" unused "${sections}")
set(text_bytes ${CMAKE_MATCH_1})
get_filename_component(name ${IMAGE} NAME)
if(NOT LIMIT)
  set(verdict "no budget")
elseif(image_bytes GREATER LIMIT)
  set(verdict "OVER the ${LIMIT}-byte budget")
else()
  math(EXPR spare "${LIMIT} - ${image_bytes}")
  set(verdict "${spare} bytes left of ${LIMIT}")
endif()
message("${name}: ${image_bytes} bytes, .text ${text_bytes} bytes (${verdict})")
if(FAIL_OVER AND image_bytes GREATER LIMIT)
  message(FATAL_ERROR "${name} is over its budget")
endif()
