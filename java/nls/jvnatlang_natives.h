// The natives of libjvnatlang: charset converters, application NLS
// preferences, locales, locale elements and language environments.
#pragma once

// These two hold complete descriptors with the leading L and the closing semicolon, so they can be
// joined to the parentheses: "(" JVNATLANG_STR ")I" becomes "(Ljava/lang/String;)I".
#define JVNATLANG_STR "Ljava/lang/String;"
// This names the same Java class as kJavaValListClass below, in descriptor form. If the class
// moves, both must change.
#define JVNATLANG_VALLIST "Lcom/zivezevivi/util/ValList;"

// A row holds the package, class, method, descriptor and kind; the first three joined by
// underscores give the C++ function name. In a descriptor "[B" is a byte array, "I" an int and "Z"
// a boolean, with the return type after the parentheses. Thus "([BI)[B" of convertnative takes an
// array and an int and returns an array. The C++ function has one parameter more, the object
// itself, because the kind is instance.
#define JVNATLANG_CONVERTER_NATIVES(X)                                                                      \
  X(com_zivezevivi_nls, CharsetConverter, getEstimatedResultBufferSizenative, "([BI)I", instance)           \
  X(com_zivezevivi_nls, CharsetConverter, convertnative, "([BI)[B", instance)                               \
  X(com_zivezevivi_nls, CharsetConverter, getConvertedLengthnative, "()I", instance)                        \
  X(com_zivezevivi_nls, CharsetConverter, getConversionOverflowSizenative, "()I", instance)                 \
  X(com_zivezevivi_nls, CharsetConverter, getConversionOverflownative, "()[B", instance)                    \
  X(com_zivezevivi_nls, CharsetConverter, resetnative, "()I", instance)                                     \
  X(com_zivezevivi_nls, CharsetConverter, getConversionRemainingSizenative, "()I", instance)                \
  X(com_zivezevivi_nls, CharsetConverter, getConversionRemainingnative, "()[B", instance)                   \
  X(com_zivezevivi_nls, CharsetConverter, getFromCharsetNamenative, "()" JVNATLANG_STR, instance)           \
  X(com_zivezevivi_nls, CharsetConverter, getToCharsetNamenative, "()" JVNATLANG_STR, instance)             \
  X(com_zivezevivi_nls, CharsetConverter, getNormalizedFromCharsetNamenative, "()" JVNATLANG_STR, instance) \
  X(com_zivezevivi_nls, CharsetConverter, getNormalizedToCharsetNamenative, "()" JVNATLANG_STR, instance)   \
  X(com_zivezevivi_nls, CharsetConverter, statusnative, "()I", instance)

// The row for getCharsetForLocalenative has text on both sides: its descriptor joins to
// "(Ljava/lang/String;)Ljava/lang/String;". The spelling Seperator belongs to the name and must be
// the same in the Java class, this row and the C++ function, or the native is not found.
#define JVNATLANG_PREFERENCES_NATIVES(X)                                                                    \
  X(com_zivezevivi_nls, AppNLSPreferences, getApplicationNamenative, "()" JVNATLANG_STR, instance)          \
  X(com_zivezevivi_nls, AppNLSPreferences, getDefaultLocalenative, "()" JVNATLANG_STR, instance)            \
  X(com_zivezevivi_nls, AppNLSPreferences, getSupportedLocalesDatanative, "()" JVNATLANG_VALLIST, instance) \
  X(com_zivezevivi_nls, AppNLSPreferences, getCharsetForLocalenative, "(" JVNATLANG_STR ")" JVNATLANG_STR,  \
    instance)                                                                                               \
  X(com_zivezevivi_nls, AppNLSPreferences, getDefaultCharsetnative, "()" JVNATLANG_STR, instance)           \
  X(com_zivezevivi_nls, AppNLSPreferences, isLocaleBasedGroupingSeperatornative, "()Z", instance)

// The return type of getLocaleElementsnative is written out here, and the C++ side wraps the
// object in kJavaLocaleElementsClass. The two must name the same class, or Java would receive an
// object of a type it did not declare.
#define JVNATLANG_LOCALE_NATIVES(X)                                              \
  X(com_zivezevivi_nls, Locale, getLanguagenative, "()" JVNATLANG_STR, instance) \
  X(com_zivezevivi_nls, Locale, getCountrynative, "()" JVNATLANG_STR, instance)  \
  X(com_zivezevivi_nls, Locale, getNamenative, "()" JVNATLANG_STR, instance)     \
  X(com_zivezevivi_nls, Locale, getLocaleElementsnative, "()Lcom/zivezevivi/nls/LocaleElements;", instance)

// The texts are declared as byte arrays and not as Java strings, because they cross as big-endian
// UCS-2; the two separator characters are ints. In "(I)[B" the int is the index of the month or
// weekday, and the natives with a String argument take a style.
#define JVNATLANG_ELEMENTS_NATIVES(X)                                                           \
  X(com_zivezevivi_nls, LocaleElements, getMonthNamenative, "(I)[B", instance)                  \
  X(com_zivezevivi_nls, LocaleElements, getMonthNameAbbnative, "(I)[B", instance)               \
  X(com_zivezevivi_nls, LocaleElements, getWeekDayNamenative, "(I)[B", instance)                \
  X(com_zivezevivi_nls, LocaleElements, getWeekDayNameAbbnative, "(I)[B", instance)             \
  X(com_zivezevivi_nls, LocaleElements, getAMStringnative, "()[B", instance)                    \
  X(com_zivezevivi_nls, LocaleElements, getPMStringnative, "()[B", instance)                    \
  X(com_zivezevivi_nls, LocaleElements, getDecimalPointCharnative, "()I", instance)             \
  X(com_zivezevivi_nls, LocaleElements, getThousandsSeparatorCharnative, "()I", instance)       \
  X(com_zivezevivi_nls, LocaleElements, getDateFormatnative, "(" JVNATLANG_STR ")[B", instance) \
  X(com_zivezevivi_nls, LocaleElements, getTimeFormatnative, "(" JVNATLANG_STR ")[B", instance) \
  X(com_zivezevivi_nls, LocaleElements, getDateTimeFormatnative, "(" JVNATLANG_STR ")[B", instance)

// The natives that take or return objects spell out the Java class, while their C++ functions use
// HCOM* for all of them. A wrong class name therefore compiles and shows up when Java looks for
// the method. The preferences are returned as ApplogicNLSPreferences but accepted as
// AppNLSPreferences, so the descriptors of the getter and the setter are not interchangeable.
#define JVNATLANG_ENVIRONMENT_NATIVES(X)                                                                         \
  X(com_zivezevivi_nls, NLSEnvironment, getOperatingCharsetnative, "()" JVNATLANG_STR, instance)                 \
  X(com_zivezevivi_nls, NLSEnvironment, getOperatingLocalenative, "()" JVNATLANG_STR, instance)                  \
  X(com_zivezevivi_nls, NLSEnvironment, getPLXCharsetnative, "()" JVNATLANG_STR, instance)                       \
  X(com_zivezevivi_nls, NLSEnvironment, getPLXLocalenative, "()" JVNATLANG_STR, instance)                        \
  X(com_zivezevivi_nls, NLSEnvironment, setOperatingCharsetnative, "(" JVNATLANG_STR ")I", instance)             \
  X(com_zivezevivi_nls, NLSEnvironment, setOperatingLocalenative, "(" JVNATLANG_STR ")I", instance)              \
  X(com_zivezevivi_nls, NLSEnvironment, getAppNLSPreferencesnative,                                              \
    "()Lcom/zivezevivi/nls/ApplogicNLSPreferences;", instance)                                                   \
  X(com_zivezevivi_nls, NLSEnvironment, initNLSPreferencesForAppnative, "(" JVNATLANG_STR ")I", instance)        \
  X(com_zivezevivi_nls, NLSEnvironment, setContextnative, "(Lcom/zivezevivi/context/Context;)I", instance)       \
  X(com_zivezevivi_nls, NLSEnvironment, getContextnative, "()Lcom/zivezevivi/context/Context;", instance)        \
  X(com_zivezevivi_nls, NLSEnvironment, getUnicodeToOperatingCharsetConverternative,                             \
    "()Lcom/zivezevivi/nls/CharsetConverter;", instance)                                                         \
  X(com_zivezevivi_nls, NLSEnvironment, resetNLSEnvironmentnative, "()I", instance)                              \
  X(com_zivezevivi_nls, NLSEnvironment, getOperatingCharsetToUnicodeConverternative,                             \
    "()Lcom/zivezevivi/nls/CharsetConverter;", instance)                                                         \
  X(com_zivezevivi_nls, NLSEnvironment, getOperatingCharsetOverridableFlagnative, "()Z", instance)               \
  X(com_zivezevivi_nls, NLSEnvironment, setOperatingCharsetOverridableFlagnative, "(Z)I", instance)              \
  X(com_zivezevivi_nls, NLSEnvironment, getLocaleElementsnative, "()Lcom/zivezevivi/nls/LocaleElements;",        \
    instance)                                                                                                    \
  X(com_zivezevivi_nls, NLSEnvironment, isOperatingCharsetEqualsISO8859_1native, "()Z", instance)                \
  X(com_zivezevivi_nls, NLSEnvironment, getNormalizedOperatingCharsetnative, "()" JVNATLANG_STR, instance)       \
  X(com_zivezevivi_nls, NLSEnvironment, getOperatingLocaleObjectnative, "()Lcom/zivezevivi/nls/Locale;",         \
    instance)                                                                                                    \
  X(com_zivezevivi_nls, NLSEnvironment, setAppNLSPreferencesnative, "(Lcom/zivezevivi/nls/AppNLSPreferences;)I", \
    instance)                                                                                                    \
  X(com_zivezevivi_nls, NLSEnvironment, getAttributesnative, "()" JVNATLANG_VALLIST, instance)                   \
  X(com_zivezevivi_nls, NLSEnvironment, setAttributesnative, "(" JVNATLANG_VALLIST ")I", instance)               \
  X(com_zivezevivi_nls, NLSEnvironment, getAcceptCharsetPreferencesnative, "()" JVNATLANG_VALLIST, instance)     \
  X(com_zivezevivi_nls, NLSEnvironment, getAcceptLanguagePreferencesnative, "()" JVNATLANG_VALLIST, instance)    \
  X(com_zivezevivi_nls, NLSEnvironment, setAcceptLanguagePreferencenative, "(" JVNATLANG_STR ")I", instance)     \
  X(com_zivezevivi_nls, NLSEnvironment, setAcceptCharsetPreferencenative, "(" JVNATLANG_STR ")I", instance)

// Joins the five groups into the one table given to the stub macro; X is handed through to each
// group, which applies it to its rows. A new group has to be named here, since its rows take no
// part in the expansion otherwise. Each line but the last needs its backslash, or the table ends
// early.
#define JVNATLANG_NATIVES(X)       \
  JVNATLANG_CONVERTER_NATIVES(X)   \
  JVNATLANG_PREFERENCES_NATIVES(X) \
  JVNATLANG_LOCALE_NATIVES(X)      \
  JVNATLANG_ELEMENTS_NATIVES(X)    \
  JVNATLANG_ENVIRONMENT_NATIVES(X)

// The Java classes of the objects the natives hand out.
inline constexpr const char* kJavaCharsetConverterClass = "com/zivezevivi/nls/CharsetConverter";
// Class names in this form have slashes but no leading L and no semicolon, unlike the descriptors
// in the tables above. This one matches the return type of getAppNLSPreferencesnative.
inline constexpr const char* kJavaPreferencesClass = "com/zivezevivi/nls/ApplogicNLSPreferences";
// Used for the operating locale of an environment. The variables are inline, so the header can be
// included in several sources without duplicate definitions.
inline constexpr const char* kJavaLocaleClass = "com/zivezevivi/nls/Locale";
// Shared by two natives, one on Locale and one on NLSEnvironment, so a change here affects both,
// and both of their descriptors must follow it.
inline constexpr const char* kJavaLocaleElementsClass = "com/zivezevivi/nls/LocaleElements";
// Used for the supported locales of the preferences and for the attributes and accept preferences
// of the environment.
inline constexpr const char* kJavaValListClass = "com/zivezevivi/util/ValList";
// This class lies outside the nls package. The descriptors of getContextnative and
// setContextnative both spell it out and have to agree with it.
inline constexpr const char* kJavaNLSContextClass = "com/zivezevivi/context/Context";

// The size of every UCS-2 text handed to Java, in bytes.
inline constexpr int kJavaUCS2TextSize = 256;
