/* The peer's application for bench_web_peer: a FastCGI responder over
 * libfcgi, as a user would write one in C, behind nginx.  A number of
 * threads each take requests (FCGX_Accept_r, kept connections when nginx
 * asks for them) and answer every one with the same page: the bytes of a
 * file, with the given Content-Type and their length.
 *
 * Usage: web_peer_fcgi ADDR:PORT PAGE_FILE CONTENT_TYPE THREADS
 */
#include <fcgiapp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int listener = -1;
static char* answer = NULL;
static int answer_length = 0;

static void* serve(void* unused) {
  FCGX_Request request;
  (void)unused;
  if (FCGX_InitRequest(&request, listener, 0) != 0) return NULL;
  while (FCGX_Accept_r(&request) >= 0) {
    FCGX_PutStr(answer, answer_length, request.out);
    FCGX_Finish_r(&request);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: web_peer_fcgi ADDR:PORT PAGE_FILE CONTENT_TYPE THREADS\n");
    return 2;
  }
  FILE* f = fopen(argv[2], "rb");
  if (f == NULL) {
    perror(argv[2]);
    return 1;
  }
  static char page[1 << 20];
  const size_t n = fread(page, 1, sizeof page, f);
  fclose(f);
  const int threads = atoi(argv[4]);
  if (threads <= 0 || threads > 1024) return 2;
  char head[512];
  const int h = snprintf(head, sizeof head, "Content-Type: %s\r\nContent-Length: %zu\r\n\r\n", argv[3], n);
  if (h <= 0 || (size_t)h >= sizeof head) return 2;
  answer = malloc((size_t)h + n);
  if (answer == NULL) return 1;
  memcpy(answer, head, (size_t)h);
  memcpy(answer + h, page, n);
  answer_length = (int)((size_t)h + n);
  if (FCGX_Init() != 0) return 1;
  listener = FCGX_OpenSocket(argv[1], 256);
  if (listener < 0) {
    fprintf(stderr, "web_peer_fcgi: cannot listen on %s\n", argv[1]);
    return 1;
  }
  printf("web_peer_fcgi: listening on %s with %d threads\n", argv[1], threads);
  fflush(stdout);
  pthread_t* ids = calloc((size_t)threads, sizeof *ids);
  if (ids == NULL) return 1;
  for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, serve, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  return 0;
}
