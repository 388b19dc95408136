#!/usr/bin/env bash
# Every shared object exports only the names meant for other libraries:
# the system's prefixes, the module entry points and exported classes.
set -u
libdir=$1
allowed='^(TQ|tq|PR_|PL_|PS_|IID_|CLSID_|Dll|NLS_|orvane|OX|_ZT[ISV]|_ZSt|_ZZNSt|_ZTh|_ZTv|_ZTT|_ZN|_ZNK|_ZGV|_Z[0-9]|Java_|LDAP|ldap|__asan|__ubsan|__sanitizer|__lsan|__tsan|__start___sancov|__stop___sancov|_init$|_fini$|_edata$|_end$|__bss_start$)'
# The conversion library's engine tables and the converter sets' factories
# and static lists keep the names the converter registry looks up.
allowed_conv='^(u[A-Za-z0-9]+ShiftTable|strShiftTable|npcShiftTable|NEW[A-Z0-9]+ENCODINGCONVERTER|_EXPORT_STATICLINK_[A-Z0-9]+_|_STATICLINK_[A-Z0-9]+_|StrAllocCopy|StrAllocCat|__strcmpi|PeekMetaCharsetTag|UCS2_To_Other|NEW[A-Z0-9]+DETECTOR)$'
# The resource-bundle library's archive reader keeps its plain C names.
allowed_zip='^zip_(open|close|stat|get|get_no_of_elements|list_files|dup_zip_t|free_zip_t|dir_open|dir_read|dir_close)$'
# The virtual machine stand-in keeps the C names of the native-method interface.
allowed_nmi='^(EE|FindClass|execute_java_constructor|execute_java_dynamic_method|execute_java_static_method|do_execute_java_method_vararg|makeJavaString|makeCString|javaStringLength|javaString2CString|javaString2unicode|ArrayAlloc|SignalError)$'
# Bridge libraries (libjv*) export their entry stubs, their native functions
# and the few names their classes need; their copy of the frame stays hidden.
bridge_c='^(Java_[A-Za-z0-9_]+_stub|com_zivezevivi_[A-Za-z0-9_]+|quintara_squallon_[A-Za-z0-9_]+)$'
bridge_extra='^(GetCOM|DDELoadURL|findStr|makePlatformCString|createUuid|generate_guid|changeDir|uuid_c_version|uuid_c_version_highest|TQEBFPGetCF)$'
bridge_frame='^_Z[0-9]+(TQJava|TQMakeJava)|execute_double_java_dynamic_method|4tqjv'
other='^(valuesExist|keysSet|valuesSet|CrackRequestGuid|SmartPointerBase|DecorateMessage|MapTQEVENTTYPEtoString|SetLogDateFormat|InitTQUtil|ucslen|ucstowcharcpy|pOSFACILITY|RunConnCallback|CreateUniqueFileMap|InitTQHSAPICli|ExitTQHSAPICli|RunSendWorker)$'
sanitizer='^(__asan|__ubsan|__sanitizer|__lsan|__tsan|__start___sancov|__stop___sancov|_init$|_fini$|_edata$|_end$|__bss_start$)'
# Internals of the module entry layer and of anonymous namespaces never leave a library.
internal='tq_module_classes|tq_module_entry_status|TQModuleLock|TQModuleGetClassFactory|_ZN12_GLOBAL__N|tq_detail'
# One nm and one awk for all libraries: starting hundreds of small processes
# takes minutes on a busy machine.
export allowed allowed_conv allowed_zip allowed_nmi bridge_c bridge_extra bridge_frame other sanitizer internal
status=0
nm -D --defined-only -A "$libdir"/lib*.so | awk '
  {
    colon = index($1, ":"); path = substr($1, 1, colon - 1); lib = path; sub(/.*\//, "", lib); name = $3
    if (!(lib in seen)) { seen[lib] = 1; order[++libs] = lib }
    if (lib ~ /^libjv/) {
      # Bridges: plain C names are stubs, natives and the listed extras only;
      # their copy of the frame stays hidden.
      if ((name !~ /^_Z/ && name !~ ENVIRON["bridge_c"] && name !~ ENVIRON["bridge_extra"] && name !~ ENVIRON["sanitizer"]) ||
          name ~ ENVIRON["bridge_frame"])
        bad[lib] = bad[lib] "  " name "\n"
    } else if (name !~ ENVIRON["allowed"] && name !~ ENVIRON["allowed_conv"] && name !~ ENVIRON["allowed_zip"] &&
               name !~ ENVIRON["allowed_nmi"] && name !~ ENVIRON["other"]) {
      bad[lib] = bad[lib] "  " name "\n"
    }
    if (name ~ ENVIRON["internal"]) inner[lib] = inner[lib] "  " name "\n"
  }
  END {
    failed = 0
    for (i = 1; i <= libs; i++) {
      lib = order[i]
      if (lib in bad) { printf "%s exports unexpected names:\n%s", lib, bad[lib]; failed = 1 }
      if (lib in inner) { printf "%s exports internals:\n%s", lib, inner[lib]; failed = 1 }
    }
    exit failed
  }' || status=1
# The web-server log callbacks: exactly these eight functions (C++ names, two
# of them overloaded), whatever else the compiler adds (type information).
logclient_names='_Z19tqclientlogcallbackP6pblockP7SessionP7RequestPPcS5_S6_
_Z19tqclientlogcallbackP11request_recPPcS1_S2_
_Z19tqclientreqcallbackPciPS_
_Z22tqclientheadercallbackPKcPciS1_iPS1_S2_
_Z22tqclientstatuscallbackPKcPiPciPS2_
_Z20tqclientpostcallbackPKcS0_Pci
_Z26tqclientuserheadercallbackP6pblockP7SessionP7RequestPKcS6_Pci
_Z26tqclientuserheadercallbackP11request_recPKcS2_Pci'
if [ -f "$libdir/liblogclient.so" ]; then
  have=$(nm -D --defined-only "$libdir/liblogclient.so" | awk '{print $3}' | grep -E '^_Z[0-9]' | sort)
  want=$(printf '%s\n' "$logclient_names" | sort)
  if [ "$have" != "$want" ]; then
    echo "liblogclient.so exports other callbacks than the eight:"; diff <(echo "$want") <(echo "$have") | sed 's/^/  /'; status=1
  fi
else
  echo "liblogclient.so is missing"; status=1
fi
[ $status -eq 0 ] && echo "exports ok"
exit $status
