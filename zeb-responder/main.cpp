#include "zeb_responder.h"

int main()
{
    return zeb::RunResponder();
}
