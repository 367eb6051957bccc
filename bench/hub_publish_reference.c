// The floor of a send through the hub: one whole process that does only what such a send must
// do on the NATS side: connect, publish one message into the stream with its deduplication id
// and wait for the stream's acknowledgement, then close. Linked with the same NATS client as
// kiv-hub.
//
//   hub_publish_reference URL SUBJECT BODY

#include <nats/nats.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s URL SUBJECT BODY\n", argv[0]);
    return 2;
  }
  natsConnection* connection = NULL;
  jsCtx* js = NULL;
  jsPubAck* ack = NULL;
  jsErrCode code = 0;
  char id[33];
  FILE* random = fopen("/dev/urandom", "rb");
  unsigned char bytes[16];
  if (random == NULL || fread(bytes, 1, sizeof bytes, random) != sizeof bytes) return 1;
  fclose(random);
  for (int i = 0; i < 16; ++i) snprintf(id + 2 * i, 3, "%02x", bytes[i]);
  natsStatus status = natsConnection_ConnectTo(&connection, argv[1]);
  if (status == NATS_OK) status = natsConnection_JetStream(&js, connection, NULL);
  if (status == NATS_OK) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = id;
    status = js_Publish(&ack, js, argv[2], argv[3], (int)strlen(argv[3]), &options, &code);
  }
  if (status != NATS_OK) fprintf(stderr, "publish: %s\n", natsStatus_GetText(status));
  jsPubAck_Destroy(ack);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  nats_Close();
  return status == NATS_OK ? 0 : 1;
}
