// Pieces shared by the files of the simulated video library.
#pragma once

#include <glib.h>

#include <string>

#include "platform/vdo.h"

// Defines the GObject type TypeName (functions type_name_*) whose instances own one C++ object
// of StateType in the member `state`, made with the instance and deleted at finalisation
// (GObject runs no C++ constructors or destructors).
#define QUILLFEN_SIM_GOBJECT_WITH_STATE(TypeName, type_name, StateType) \
  struct _##TypeName {                                                  \
    GObject parent_instance;                                            \
    StateType* state;                                                   \
  };                                                                    \
  struct _##TypeName##Class {                                           \
    GObjectClass parent_class;                                          \
  };                                                                    \
  typedef struct _##TypeName##Class TypeName##Class;                    \
  extern "C" GType type_name##_get_type(void);                          \
  G_DEFINE_TYPE(TypeName, type_name, G_TYPE_OBJECT)                     \
  static void type_name##_finalize(GObject* object) {                   \
    delete reinterpret_cast<TypeName*>(object)->state;                  \
    G_OBJECT_CLASS(type_name##_parent_class)->finalize(object);         \
  }                                                                     \
  static void type_name##_class_init(TypeName##Class* klass) {          \
    G_OBJECT_CLASS(klass)->finalize = type_name##_finalize;             \
  }                                                                     \
  static void type_name##_init(TypeName* self) {                        \
    self->state = new StateType();                                      \
  }                                                                     \
  /* The class is made before main, on one thread: GLib publishes a     \
     class made later to other threads through atomics of its own,      \
     which a ThreadSanitizer build (GLib itself uninstrumented) cannot  \
     see, and would report each first use from a second thread. */      \
  [[maybe_unused]] static const gpointer type_name##_class_kept =       \
      g_type_class_ref(type_name##_get_type());

namespace quillfen::sim {

// The error domain of every GError that the video library sets.
GQuark vdoErrorQuark();

enum VdoErrorCode {
  kVdoErrorInvalid = 1,  // a bad argument or setting
  kVdoErrorInjected,     // QUILLFEN_SIM_FAIL
  kVdoErrorState,        // a call in the wrong state
  kVdoErrorFrame,        // a frame could not be made
};

// Sets *error (when error is not null) to a new record of the video domain.
void setVdoError(GError** error, VdoErrorCode code, const std::string& message);

// True with *value set when the map holds the key.
bool vdoMapLookup(VdoMap* map, const char* key, guint32* value);

// Sets *error and returns true when QUILLFEN_SIM_FAIL names the call.
bool injectedVdoFailure(const char* call, GError** error);

}  // namespace quillfen::sim
