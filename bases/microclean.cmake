# The post-launch clean of launched devices reads the plug-in's clean
# configuration through the clean-file loader.
target_link_libraries(bases PUBLIC loader)
