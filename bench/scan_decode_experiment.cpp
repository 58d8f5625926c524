// Experiment (not built): ScanDecode's coefficients against libjpeg's
// jpeg_read_coefficients() on every baseline picture given, and the time of
// each. Built by hand against the core library:
//   g++ -O2 -std=c++17 -Isrc bench/scan_decode_experiment.cpp \
//       build/libmorvell_core.a -ljpeg -o /tmp/cmp
//   (cd build/bench/mixed/JPEGImages && /tmp/cmp b00*.jpg)
// It also times libjpeg's decode of each at 1/8 scale: its Huffman decode
// of every code, with only DC-only inverse DCTs after it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <vector>
#include <string>
#include <fstream>
#include <sstream>
#include <jpeglib.h>
#include "codec/scan_decode.h"
using namespace std;
using namespace morvell;
// Each picture named on the command line is read whole into memory, and libjpeg parses its header.
// The layout and Huffman tables found there are handed to ScanDecode together with the bytes that
// follow the header. Its blocks are kept MCU by MCU, then compared with the arrays libjpeg fills
// from the same bytes. Timings and picture counts add up over the run and are printed at the end.
static string slurp(const char*p){ifstream f(p,ios::binary);stringstream s;s<<f.rdbuf();return s.str();}
// The 16 counts of codes per length add up to the number of values to copy, capped at 256, the
// size of huffval. A null slot gives a default table.
static HuffmanTable table_of(const JHUFF_TBL* t){HuffmanTable h; if(!t) return h; int c=0; for(int l=1;l<=16;l++){h.bits[l]=t->bits[l];c+=t->bits[l];} h.values.assign(t->huffval,t->huffval+min(c,256)); return h;}
int main(int argc,char**argv){
  double tl=0,tm=0,tread=0,tscat=0; vector<int16_t> scratch0(640); double t8=0; int ok=0,refused=0,bad=0;
  ScanDecode sd;
  for(int i=1;i<argc;i++){
    string b=slurp(argv[i]);
    // Warnings are silenced, but a fatal error still goes to libjpeg's default handler, which
    // exits the program.
    jpeg_decompress_struct d; jpeg_error_mgr e; d.err=jpeg_std_error(&e); e.emit_message=[](j_common_ptr,int){};
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d,(unsigned char*)b.data(),b.size());
    jpeg_read_header(&d,TRUE);
    // Pictures skipped here enter none of the three counts.
    if(d.progressive_mode||d.num_components>3){jpeg_destroy_decompress(&d);continue;}
    ScanLayout L; L.width=d.image_width;L.height=d.image_height;L.restart_interval=d.restart_interval;
    // Tables are stored by slot number, so components that share a slot write the same table
    // again.
    for(int k=0;k<d.num_components;k++){auto&c=d.comp_info[k]; L.components.push_back({c.h_samp_factor,c.v_samp_factor,c.dc_tbl_no,c.ac_tbl_no}); L.dc[c.dc_tbl_no]=table_of(d.dc_huff_tbl_ptrs[c.dc_tbl_no]); L.ac[c.ac_tbl_no]=table_of(d.ac_huff_tbl_ptrs[c.ac_tbl_no]);}
    // jpeg_read_header stops just past the scan header, so this is the start of the entropy-coded
    // data. Take it before jpeg_read_coefficients moves the source on.
    const unsigned char* data=d.src->next_input_byte; size_t size=d.src->bytes_in_buffer;
    auto t0=chrono::steady_clock::now();
    bool r=sd.read(L,data,size);
    auto tr=chrono::steady_clock::now(); tread+=chrono::duration<double>(tr-t0).count();
    // A second decoder is timed so that sd stays at its first MCU for the pass below. With
    // sampling 2x2, 1x1, 1x1 an MCU has 4+1+1 = 6 blocks; a lone component has one, whatever its
    // factors.
    if(r){ ScanDecode sd2; sd2.read(L,data,size); auto ts=chrono::steady_clock::now(); int nb=0; for(auto&c:L.components) nb+= L.components.size()>1? c.h_samp*c.v_samp:1; int16_t* bl[10]; for(int q=0;q<nb;q++) bl[q]=scratch0.data()+64*q; for(int64_t m=0;m<sd2.mcus();m++){ memset(scratch0.data(),0,128*nb); sd2.next_mcu(bl);} tscat+=chrono::duration<double>(chrono::steady_clock::now()-ts).count(); }
    // scatter all into a scratch MCU
    vector<int16_t> scratch(64*10);
    vector<vector<int16_t>> mine;
    if(r){
      int nb=0; for(auto&c:L.components) nb+= L.components.size()>1? c.h_samp*c.v_samp:1;
      mine.resize(sd.mcus());
      for(int64_t m=0;m<sd.mcus();m++){ auto& v=mine[m]; v.assign(64*nb,0); int16_t* bl[10]; for(int q=0;q<nb;q++) bl[q]=v.data()+64*q; sd.next_mcu(bl);}
    }
    auto t1=chrono::steady_clock::now();
    tm+=chrono::duration<double>(t1-t0).count();
    t0=chrono::steady_clock::now();
    jvirt_barray_ptr* arr=jpeg_read_coefficients(&d);
    t1=chrono::steady_clock::now();
    tl+=chrono::duration<double>(t1-t0).count();
    if(!r){refused++; jpeg_destroy_decompress(&d); continue;}
    // compare MCU by MCU
    bool same=true; int ci_n=d.num_components; bool inter=ci_n>1;
    // A lone component is walked by its own blocks: 100 px across gives 13.
    int mw = inter? d.MCUs_per_row : d.comp_info[0].width_in_blocks;
    int64_t m=0;
    int mh = inter? d.MCU_rows_in_scan : d.comp_info[0].height_in_blocks;
    for(int my=0;my<mh && same;my++) {
      for(int mx=0;mx<mw && same;mx++,m++){
        int q=0;
        for(int c=0;c<ci_n;c++){ auto& comp=d.comp_info[c]; int hs=inter?comp.h_samp_factor:1, vs=inter?comp.v_samp_factor:1;
          // With vs=2, MCU row 3 reads block rows 6 and 7.
          for(int yy=0;yy<vs;yy++){ JBLOCKARRAY rows=d.mem->access_virt_barray((j_common_ptr)&d,arr[c],my*vs+yy,1,FALSE);
            // q counts blocks in the order next_mcu() was given them; 128 bytes are 64
            // coefficients.
            for(int xx=0;xx<hs;xx++,q++){ JCOEF* blk=rows[0][mx*hs+xx]; if(memcmp(blk,mine[m].data()+64*q,128)){same=false; fprintf(stderr,"%s: mcu %ld block %d differs\n",argv[i],(long)m,q);} } } }
      }
    }
    if(same) ok++; else bad++;
    jpeg_destroy_decompress(&d);
    {
      // Refused pictures never get here, so t8 leaves them out.
      jpeg_decompress_struct d8; jpeg_error_mgr e8; d8.err=jpeg_std_error(&e8); e8.emit_message=[](j_common_ptr,int){};
      jpeg_create_decompress(&d8);
      jpeg_mem_src(&d8,(unsigned char*)b.data(),b.size());
      jpeg_read_header(&d8,TRUE);
      auto s0=chrono::steady_clock::now();
      d8.out_color_space=JCS_EXT_BGR; d8.scale_num=1; d8.scale_denom=8;
      jpeg_start_decompress(&d8);
      // output_width is known only after jpeg_start_decompress; BGR takes 3 bytes a pixel.
      vector<unsigned char> row(d8.output_width*3);
      while(d8.output_scanline<d8.output_height){JSAMPROW rp=row.data();jpeg_read_scanlines(&d8,&rp,1);}
      jpeg_finish_decompress(&d8);
      t8+=chrono::duration<double>(chrono::steady_clock::now()-s0).count();
      jpeg_destroy_decompress(&d8);
    }
  }
  printf("ScanDecode::read %.3f s, next_mcu() over all MCUs %.3f s; libjpeg at 1/8 scale %.3f s\n",tread,tscat,t8);
  printf("ok %d refused %d bad %d | ours %.3f s  libjpeg coef %.3f s\n",ok,refused,bad,tm,tl);
}
