/* Linked with the static libgit2 only. Its SSH transport is reached by
 * ssh:// remotes alone, which this program never contacts; these answer as
 * a library that cannot open a session, so that libssh2 and the part of
 * OpenSSL it needs (a third of the pointers every start relocates, and
 * OpenSSL's start-up probe) stay out of the process. libgit2 initialises
 * the library at start, so that call alone succeeds. The prototypes come
 * from libssh2.h: a signature that drifts no longer compiles. */
#include <libssh2.h>
#include <stddef.h>

int libssh2_init(int flags) {
  (void)flags;
  return 0;
}
void libssh2_exit(void) {}

/* No session ever exists: libgit2 stops at this NULL with its own
 * "failed to initialize SSH session", before any call below. */
LIBSSH2_SESSION* libssh2_session_init_ex(LIBSSH2_ALLOC_FUNC((*my_alloc)), LIBSSH2_FREE_FUNC((*my_free)),
                                         LIBSSH2_REALLOC_FUNC((*my_realloc)), void* abstract) {
  (void)my_alloc;
  (void)my_free;
  (void)my_realloc;
  (void)abstract;
  return NULL;
}

/* The rest are never reached without a session; each fails if it were. */
#define FAILED LIBSSH2_ERROR_SOCKET_NONE
int libssh2_agent_connect(LIBSSH2_AGENT* agent) { return (void)agent, FAILED; }
int libssh2_agent_disconnect(LIBSSH2_AGENT* agent) { return (void)agent, FAILED; }
void libssh2_agent_free(LIBSSH2_AGENT* agent) { (void)agent; }
int libssh2_agent_get_identity(LIBSSH2_AGENT* agent, struct libssh2_agent_publickey** store,
                               struct libssh2_agent_publickey* prev) {
  return (void)agent, (void)store, (void)prev, FAILED;
}
LIBSSH2_AGENT* libssh2_agent_init(LIBSSH2_SESSION* session) { return (void)session, NULL; }
int libssh2_agent_list_identities(LIBSSH2_AGENT* agent) { return (void)agent, FAILED; }
int libssh2_agent_userauth(LIBSSH2_AGENT* agent, const char* username, struct libssh2_agent_publickey* identity) {
  return (void)agent, (void)username, (void)identity, FAILED;
}
int libssh2_channel_close(LIBSSH2_CHANNEL* channel) { return (void)channel, FAILED; }
int libssh2_channel_free(LIBSSH2_CHANNEL* channel) { return (void)channel, FAILED; }
LIBSSH2_CHANNEL* libssh2_channel_open_ex(LIBSSH2_SESSION* session, const char* channel_type,
                                         unsigned int channel_type_len, unsigned int window_size,
                                         unsigned int packet_size, const char* message, unsigned int message_len) {
  (void)session, (void)channel_type, (void)channel_type_len, (void)window_size, (void)packet_size;
  return (void)message, (void)message_len, NULL;
}
int libssh2_channel_process_startup(LIBSSH2_CHANNEL* channel, const char* request, unsigned int request_len,
                                    const char* message, unsigned int message_len) {
  return (void)channel, (void)request, (void)request_len, (void)message, (void)message_len, FAILED;
}
ssize_t libssh2_channel_read_ex(LIBSSH2_CHANNEL* channel, int stream_id, char* buf, size_t buflen) {
  return (void)channel, (void)stream_id, (void)buf, (void)buflen, FAILED;
}
void libssh2_channel_set_blocking(LIBSSH2_CHANNEL* channel, int blocking) { (void)channel, (void)blocking; }
ssize_t libssh2_channel_write_ex(LIBSSH2_CHANNEL* channel, int stream_id, const char* buf, size_t buflen) {
  return (void)channel, (void)stream_id, (void)buf, (void)buflen, FAILED;
}
const char* libssh2_hostkey_hash(LIBSSH2_SESSION* session, int hash_type) {
  return (void)session, (void)hash_type, NULL;
}
int libssh2_knownhost_checkp(LIBSSH2_KNOWNHOSTS* hosts, const char* host, int port, const char* key, size_t keylen,
                             int typemask, struct libssh2_knownhost** knownhost) {
  (void)hosts, (void)host, (void)port, (void)key, (void)keylen, (void)typemask, (void)knownhost;
  return LIBSSH2_KNOWNHOST_CHECK_FAILURE;
}
void libssh2_knownhost_free(LIBSSH2_KNOWNHOSTS* hosts) { (void)hosts; }
LIBSSH2_KNOWNHOSTS* libssh2_knownhost_init(LIBSSH2_SESSION* session) { return (void)session, NULL; }
int libssh2_knownhost_readfile(LIBSSH2_KNOWNHOSTS* hosts, const char* filename, int type) {
  return (void)hosts, (void)filename, (void)type, FAILED;
}
void** libssh2_session_abstract(LIBSSH2_SESSION* session) { return (void)session, NULL; }
int libssh2_session_disconnect_ex(LIBSSH2_SESSION* session, int reason, const char* description, const char* lang) {
  return (void)session, (void)reason, (void)description, (void)lang, FAILED;
}
int libssh2_session_free(LIBSSH2_SESSION* session) { return (void)session, FAILED; }
int libssh2_session_handshake(LIBSSH2_SESSION* session, libssh2_socket_t sock) {
  return (void)session, (void)sock, FAILED;
}
const char* libssh2_session_hostkey(LIBSSH2_SESSION* session, size_t* len, int* type) {
  if (len != NULL) *len = 0;
  if (type != NULL) *type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  return (void)session, NULL;
}
int libssh2_session_last_error(LIBSSH2_SESSION* session, char** errmsg, int* errmsg_len, int want_buf) {
  static char text[] = "SSH is not available in this build";
  if (errmsg != NULL) *errmsg = text;
  if (errmsg_len != NULL) *errmsg_len = (int)(sizeof text - 1);
  return (void)session, (void)want_buf, FAILED;
}
int libssh2_session_method_pref(LIBSSH2_SESSION* session, int method_type, const char* prefs) {
  return (void)session, (void)method_type, (void)prefs, FAILED;
}
void libssh2_session_set_blocking(LIBSSH2_SESSION* session, int blocking) { (void)session, (void)blocking; }
int libssh2_userauth_authenticated(LIBSSH2_SESSION* session) { return (void)session, 0; }
int libssh2_userauth_keyboard_interactive_ex(LIBSSH2_SESSION* session, const char* username, unsigned int username_len,
                                             LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC((*response_callback))) {
  return (void)session, (void)username, (void)username_len, (void)response_callback, FAILED;
}
char* libssh2_userauth_list(LIBSSH2_SESSION* session, const char* username, unsigned int username_len) {
  return (void)session, (void)username, (void)username_len, NULL;
}
int libssh2_userauth_password_ex(LIBSSH2_SESSION* session, const char* username, unsigned int username_len,
                                 const char* password, unsigned int password_len,
                                 LIBSSH2_PASSWD_CHANGEREQ_FUNC((*passwd_change_cb))) {
  (void)session, (void)username, (void)username_len, (void)password, (void)password_len;
  return (void)passwd_change_cb, FAILED;
}
int libssh2_userauth_publickey(LIBSSH2_SESSION* session, const char* username, const unsigned char* pubkeydata,
                               size_t pubkeydata_len, LIBSSH2_USERAUTH_PUBLICKEY_SIGN_FUNC((*sign_callback)),
                               void** abstract) {
  (void)session, (void)username, (void)pubkeydata, (void)pubkeydata_len, (void)sign_callback;
  return (void)abstract, FAILED;
}
int libssh2_userauth_publickey_fromfile_ex(LIBSSH2_SESSION* session, const char* username, unsigned int username_len,
                                           const char* publickey, const char* privatekey, const char* passphrase) {
  (void)session, (void)username, (void)username_len, (void)publickey, (void)privatekey;
  return (void)passphrase, FAILED;
}
int libssh2_userauth_publickey_frommemory(LIBSSH2_SESSION* session, const char* username, size_t username_len,
                                          const char* publickeyfiledata, size_t publickeyfiledata_len,
                                          const char* privatekeyfiledata, size_t privatekeyfiledata_len,
                                          const char* passphrase) {
  (void)session, (void)username, (void)username_len, (void)publickeyfiledata, (void)publickeyfiledata_len;
  return (void)privatekeyfiledata, (void)privatekeyfiledata_len, (void)passphrase, FAILED;
}
