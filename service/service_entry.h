// Process entry of norvane-svc: start-up checks, command-line forms, control channel.
#pragma once

int serviceMain(int argc, char** argv);
