// The natives of libjvwebconnector: the web connector's request object
// (HSAPICli), module (HSAPICliModule), protocol handler (HSAPICliProt) and
// the handler's event-log and request-manager clients (HSAPICliProtELC,
// HSAPICliProtRMC), of the package com.zivezevivi.hsapicli.
#pragma once

#define JVWEB_COM "Lcom/zivezevivi/types/COM;"

#define JVWEBCONNECTOR_NATIVES(X)                                                            \
  X(com_zivezevivi_hsapicli, HSAPICli, onNotifynative, "(" JVWEB_COM "IIII)I", instance)     \
  X(com_zivezevivi_hsapicli, HSAPICliModule, createProtnative, "()" JVWEB_COM, instance)     \
  X(com_zivezevivi_hsapicli, HSAPICliProt, onRecvBuffernative,                               \
    "(" JVWEB_COM "III"                                                                      \
    "Lcom/zivezevivi/util/Buffer;"                                                           \
    "I)I",                                                                                   \
    instance)                                                                                \
  X(com_zivezevivi_hsapicli, HSAPICliProtELC, setObjectnative, "(" JVWEB_COM ")I", instance) \
  X(com_zivezevivi_hsapicli, HSAPICliProtELC, getObjectnative, "()" JVWEB_COM, instance)     \
  X(com_zivezevivi_hsapicli, HSAPICliProtRMC, setObjectnative, "(" JVWEB_COM ")I", instance) \
  X(com_zivezevivi_hsapicli, HSAPICliProtRMC, getObjectnative, "()" JVWEB_COM, instance)
