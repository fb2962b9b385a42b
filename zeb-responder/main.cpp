#include "responder.h"

int main()
{
    return zeb::RunResponder();
}
