# Checks libpresence: the interface's names are exported and no project library is NEEDED.
execute_process(COMMAND nm -DC --defined-only ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
foreach(name qmCreateDetector qmReleaseDetector qmGetParam qmSetParam qmFaceDetectTrackPushIMUData
             qmFaceDetectTrack qmGetLivingImageSample qmGetVersionInfo resetLivenessTarget setLogAndSaveImage
             ScreenCheck qmCheckFrame InfoToTheBackend base64_encode)
  if(NOT symbols MATCHES " T ${name}[\[(\n]")
    message(FATAL_ERROR "${name} is not exported by ${LIB}")
  endif()
endforeach()
execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dynamic)
foreach(lib MarlinV2 TierFinder)
  if(dynamic MATCHES "NEEDED.*lib${lib}")
    message(FATAL_ERROR "${LIB} needs lib${lib}")
  endif()
endforeach()
