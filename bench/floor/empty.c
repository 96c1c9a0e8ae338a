/* The floor of `merl --version`: a C program that does nothing. */
int main(void) {
  return 0;
}
