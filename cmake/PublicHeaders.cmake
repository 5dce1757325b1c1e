# What a host includes, as <brisca/NAME>: source file and installed name. The headers include
# each other by those names; the build tree gets them through links under include/brisca.
set(BRISCA_PUBLIC_HEADERS
  control/include/brisca/AlarmRecord.h      AlarmRecord.h
  control/include/brisca/BriscaCtrl_i.h     BriscaCtrl_i.h
  control/include/brisca/BriscaEventSink.h  BriscaEventSink.h
  control/include/brisca/BriscaEvents.h     BriscaEvents.h
  control/include/brisca/BriscaResults.h    BriscaResults.h
  control/include/brisca/BriscaSettings.h   BriscaSettings.h
  control/include/brisca/MediaConfig.h      MediaConfig.h
  platform/wintypes.h                       wintypes.h
  platform/window.h                         window.h
  platform/com/bstr.h                       com/bstr.h
  platform/com/classfactory.h               com/classfactory.h
  platform/com/connection.h                 com/connection.h
  platform/com/dispatch.h                   com/dispatch.h
  platform/com/guid.h                       com/guid.h
  platform/com/runtime.h                    com/runtime.h
  platform/com/unknown.h                    com/unknown.h
  platform/com/variant.h                    com/variant.h
)

set(BRISCA_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set(_pairs ${BRISCA_PUBLIC_HEADERS})
while(_pairs)
  list(POP_FRONT _pairs _src _name)
  set(_link ${BRISCA_BUILD_INCLUDE_DIR}/brisca/${_name})
  get_filename_component(_dir ${_link} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${_src} ${_link} SYMBOLIC)
endwhile()
