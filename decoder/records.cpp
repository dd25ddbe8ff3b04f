// The one instance of each record, and the templates a frame and a block start from.
#include "decoder/records.h"

syncinfo_s syncinfo;
bsi_s bsi;
audblk_s audblk;
stream_coeffs_s stream_coeffs;
stream_samples_s stream_samples;
stream_fold_s stream_fold;
bsi_s bsi_blank;
audblk_s audblk_blank;
