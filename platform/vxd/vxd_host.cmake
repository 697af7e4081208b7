# Every service a driver module may call: the extern "C" functions of vxd.h and ifs.h. A program
# that loads modules must define and export all of them.
set(ACS_VXD_SERVICES
  Get_Sys_VM_Handle
  Create_Semaphore Wait_Semaphore Signal_Semaphore Destroy_Semaphore
  _PageAllocate _PageFree _HeapAllocate _HeapFree
  VTD_Get_Real_Time
  VWIN32_GetCurrentProcessHandle _SelectorMapFlat VXD_Current_Process_Holds_Handle
  Out_Debug_String
  IFSMgr_InstallFileSystemApiHook IFSMgr_RemoveFileSystemApiHook
  IFSMgr_GetHeap IFSMgr_RetHeap
  UniToBCSPath UniToBCS IFSMgr_Get_DOSTime
  CACHE INTERNAL "services a driver module may call")

# acs_vxd_host(<executable>): the program links the services and exports them to the modules it
# loads with dlopen. Each service is named to the linker (-u) so it is linked even when the program
# itself never calls it, and the executable's symbols are exported (ENABLE_EXPORTS, -rdynamic).
function(acs_vxd_host target)
  target_link_libraries(${target} PRIVATE acs_vxd ${CMAKE_DL_LIBS})
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  foreach(service ${ACS_VXD_SERVICES})
    target_link_options(${target} PRIVATE "LINKER:--undefined=${service}")
  endforeach()
endfunction()

# acs_vxd_module(<module library>): a driver module (add_library(<name> MODULE ...)) named
# <OUTPUT_NAME>.vxd, hidden visibility (mark _The_DDB with VXD_EXPORT), linked against nothing of the
# services: they are found in the loading program when the module is loaded.
function(acs_vxd_module target)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".vxd"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE acs_vxd_headers)
endfunction()
