// The verdict between the tries of one document, shared by the HTTP and FTP retrieval loops.
#pragma once

// Logs "Giving up." when n1 == n2 (the last try failed), else "Retrying.".
void printwhat(int n1, int n2);
