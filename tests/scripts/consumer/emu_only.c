/* Links libadrsvc-emu alone: the libraries it needs in turn must be found
   from its own directory. */
#include <stdio.h>
#include <string.h>

#include <adrsvc_emu.h>

int main(void) {
    const char *config = adrsvc_emu_sample_config();
    printf("sample switch: %zu bytes\n", strlen(config));
    return config[0] == '{' ? 0 : 1;
}
