/* Linked with the static libgit2 only. Its Negotiate (GSSAPI) login is
 * reached by HTTP remotes alone, which this program never contacts; these
 * answer "no mechanism" so that the Kerberos libraries, seven shared objects
 * that every start would load and relocate, stay out of the process. */
#include <stddef.h>
#include <stdint.h>

/* These types are declared by hand because no GSSAPI header is included. Their layouts and the
   signatures below must match those libgit2 was built with: the linker compares names only. */
typedef uint32_t OM_uint32;
struct gss_oid_desc_struct {
  OM_uint32 length;
  void* elements;
};
struct gss_buffer_desc_struct {
  size_t length;
  void* value;
};

/* The routine error field starts at bit 16, so the value is 13 * 65536 = 851968. */
#define GSS_S_FAILURE (13u << 16)

/* The length covers the ten bytes written out, without the literal's closing zero. */
static struct gss_oid_desc_struct hostbased_service = {10, (void*)"\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04"};
struct gss_oid_desc_struct* GSS_C_NT_HOSTBASED_SERVICE = &hostbased_service;

/* The common failing answer; a null minor pointer is allowed. */
static OM_uint32 fail(OM_uint32* minor) {
  if (minor != NULL) *minor = 0;
  return GSS_S_FAILURE;
}

/* The set is nulled as well, so a caller that cleans up after the failure hands
   gss_release_oid_set nothing to free. */
OM_uint32 gss_indicate_mechs(OM_uint32* minor, void** mech_set) {
  if (mech_set != NULL) *mech_set = NULL;
  return fail(minor);
}
OM_uint32 gss_import_name(OM_uint32* minor, void* name_buffer, void* name_type, void** name) {
  (void)name_buffer;
  (void)name_type;
  if (name != NULL) *name = NULL;
  return fail(minor);
}
OM_uint32 gss_init_sec_context(OM_uint32* minor, void* cred, void** context, void* target, void* mech, OM_uint32 flags,
                               OM_uint32 time_req, void* bindings, void* input, void** actual_mech,
                               struct gss_buffer_desc_struct* output, OM_uint32* ret_flags, OM_uint32* time_rec) {
  (void)cred;
  (void)context;
  (void)target;
  (void)mech;
  (void)flags;
  (void)time_req;
  (void)bindings;
  (void)input;
  /* Outputs are cleared even though the call fails, so no caller reads uninitialised values. The
     context handle is left untouched. */
  if (actual_mech != NULL) *actual_mech = NULL;
  if (output != NULL) {
    output->length = 0;
    output->value = NULL;
  }
  if (ret_flags != NULL) *ret_flags = 0;
  if (time_rec != NULL) *time_rec = 0;
  return fail(minor);
}
OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int status_type, void* mech, OM_uint32* message_context,
                             struct gss_buffer_desc_struct* text) {
  (void)status;
  (void)status_type;
  (void)mech;
  /* Callers repeat this call while the message context is nonzero; 0 ends such a loop. */
  if (message_context != NULL) *message_context = 0;
  if (text != NULL) {
    text->length = 0;
    text->value = NULL;
  }
  return fail(minor);
}
/* The delete and release functions report success (0), so cleaning up after a failed login raises
   no second error. */
OM_uint32 gss_delete_sec_context(OM_uint32* minor, void** context, struct gss_buffer_desc_struct* output) {
  if (context != NULL) *context = NULL;
  if (output != NULL) {
    output->length = 0;
    output->value = NULL;
  }
  if (minor != NULL) *minor = 0;
  return 0;
}
OM_uint32 gss_release_buffer(OM_uint32* minor, struct gss_buffer_desc_struct* buffer) {
  /* Nothing is freed: the functions here never allocate a buffer value, they only set it to NULL. */
  if (buffer != NULL) {
    buffer->length = 0;
    buffer->value = NULL;
  }
  if (minor != NULL) *minor = 0;
  return 0;
}
OM_uint32 gss_release_name(OM_uint32* minor, void** name) {
  if (name != NULL) *name = NULL;
  if (minor != NULL) *minor = 0;
  return 0;
}
OM_uint32 gss_release_oid_set(OM_uint32* minor, void** set) {
  if (set != NULL) *set = NULL;
  if (minor != NULL) *minor = 0;
  return 0;
}
