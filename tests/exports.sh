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
status=0
for f in "$libdir"/lib*.so; do
  bridge=
  case "$(basename "$f")" in
    libjv*)
      bridge=1
      # Plain C names: stubs, natives and the listed extras only.
      bad=$(nm -D --defined-only "$f" | awk '{print $3}' | grep -Ev '^_Z' | grep -Ev "$bridge_c" | grep -Ev "$bridge_extra" | grep -Ev '^(__asan|__ubsan|__sanitizer|__lsan|__tsan|__start___sancov|__stop___sancov|_init$|_fini$|_edata$|_end$|__bss_start$)')
      frame=$(nm -D --defined-only "$f" | awk '{print $3}' | grep -E "$bridge_frame")
      if [ -n "$bad$frame" ]; then
        echo "$(basename "$f") exports unexpected names:"; printf '%s\n%s\n' "$bad" "$frame" | grep -v '^$' | sed 's/^/  /'; status=1
      fi
      ;;
  esac
  [ -n "$bridge" ] && bad= || bad=$(nm -D --defined-only "$f" | awk '{print $3}' | grep -Ev "$allowed" | grep -Ev "$allowed_conv" | grep -Ev "$allowed_zip" | grep -Ev "$allowed_nmi" | grep -Ev '^(valuesExist|keysSet|valuesSet|CrackRequestGuid|SmartPointerBase|DecorateMessage|MapTQEVENTTYPEtoString|SetLogDateFormat|InitTQUtil|ucslen|ucstowcharcpy|pOSFACILITY|RunConnCallback|CreateUniqueFileMap|InitTQHSAPICli|ExitTQHSAPICli|RunSendWorker)$')
  if [ -n "$bad" ]; then
    echo "$(basename "$f") exports unexpected names:"; echo "$bad" | sed 's/^/  /'; status=1
  fi
  # Internals of the module entry layer and of anonymous namespaces never leave a library.
  internal=$(nm -D --defined-only "$f" | awk '{print $3}' | grep -E 'tq_module_classes|tq_module_entry_status|TQModuleLock|TQModuleGetClassFactory|_ZN12_GLOBAL__N|tq_detail' )
  if [ -n "$internal" ]; then
    echo "$(basename "$f") exports internals:"; echo "$internal" | sed 's/^/  /'; status=1
  fi
done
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
